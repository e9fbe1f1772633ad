#include "settings/http_status.h"

#include <fmt/format.h>

namespace kv {

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

std::string_view reason_phrase_ru(long status) {
    switch (status) {
        case 100: return "продолжайте";
        case 101: return "смена протокола";
        case 102: return "идёт обработка";
        case 103: return "ранние подсказки";
        case 200: return "успешно";
        case 201: return "создано";
        case 202: return "принято";
        case 203: return "сведения не от источника";
        case 204: return "нет содержимого";
        case 205: return "сбросить содержимое";
        case 206: return "часть содержимого";
        case 207: return "несколько статусов";
        case 208: return "уже сообщено";
        case 226: return "применены изменения";
        case 300: return "несколько вариантов";
        case 301: return "перемещено навсегда";
        case 302: return "найдено в другом месте";
        case 303: return "смотрите другое";
        case 304: return "не изменилось";
        case 305: return "нужен прокси";
        case 307: return "временное перенаправление";
        case 308: return "постоянное перенаправление";
        case 400: return "неверный запрос";
        case 401: return "не авторизован";
        case 402: return "нужна оплата";
        case 403: return "доступ запрещён";
        case 404: return "не найдено";
        case 405: return "способ запроса не разрешён";
        case 406: return "неприемлемо";
        case 407: return "прокси требует входа";
        case 408: return "время запроса вышло";
        case 409: return "конфликт";
        case 410: return "удалено";
        case 411: return "нужна длина";
        case 412: return "условие не выполнено";
        case 413: return "слишком большой запрос";
        case 414: return "слишком длинный адрес";
        case 415: return "неподдерживаемый тип данных";
        case 416: return "диапазон недостижим";
        case 417: return "ожидание не выполнено";
        case 418: return "я чайник";
        case 421: return "запрос не по адресу";
        case 422: return "содержимое не обработать";
        case 423: return "заблокировано";
        case 424: return "не выполнена зависимость";
        case 425: return "слишком рано";
        case 426: return "нужно обновить протокол";
        case 428: return "нужно условие";
        case 429: return "слишком много запросов";
        case 431: return "слишком большие заголовки";
        case 451: return "недоступно по закону";
        case 500: return "внутренняя ошибка сервера";
        case 501: return "не реализовано";
        case 502: return "плохой шлюз";
        case 503: return "сервис недоступен";
        case 504: return "шлюз не дождался ответа";
        case 505: return "версия HTTP не поддерживается";
        case 506: return "вариант тоже согласовывает";
        case 507: return "не хватает места";
        case 508: return "обнаружен цикл";
        case 510: return "нужны расширения";
        case 511: return "нужен вход в сеть";
        default: return "нестандартный код";
    }
}

std::string status_text(long status) { return fmt::format("{} ({})", status, reason_phrase_ru(status)); }

}  // namespace kv
