#include "base/library_text.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <netdb.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "base/error.h"

namespace kv {

namespace {

enum class Extra {
    none,       // the sentence says it all
    rest,       // what follows the needle up to the end or a space ("host: api.openai.com")
    host_port,  // libcurl's "Failed to connect to H port P …": "H:P"
    cert,       // the certificate's fault named by OpenSSL after the needle
};

struct Known {
    std::string_view needle;
    std::string_view russian;
    Extra extra = Extra::none;
};

// The first row whose needle the text holds wins, so longer, more telling texts come first.
constexpr Known table[] = {
    {"Could not resolve proxy: ", "адрес прокси не найден", Extra::rest},
    {"Could not resolve host: ", "адрес не найден", Extra::rest},
    {"Couldn't resolve proxy", "адрес прокси не найден"},
    {"Couldn't resolve host", "адрес не найден"},
    {"Temporary failure in name resolution", "адрес не найден"},
    {"Name or service not known", "адрес не найден"},
    {"No address associated with hostname", "адрес не найден"},
    {"Host not found", "адрес не найден"},
    {"Network is unreachable", "нет сети"},
    {"No route to host", "нет сети"},
    {"Host is unreachable", "нет сети"},
    {"Address already in use", "адрес уже занят"},
    {"Cannot assign requested address", "такого адреса у этой машины нет"},
    {"Couldn't connect to server", "соединение отклонено", Extra::host_port},
    {"Connection refused", "соединение отклонено", Extra::host_port},
    {"Connection reset by peer", "соединение сброшено другой стороной"},
    {"Broken pipe", "соединение оборвалось"},
    {"stream truncated", "соединение оборвалось посреди сообщения"},
    {"application data after close notify", "другая сторона закрыла соединение не по правилам"},
    {"Operation canceled", "соединение прервано"},
    {"End of file", "другая сторона закрыла соединение"},
    {"Connection timed out", "нет ответа вовремя"},
    {"Operation timed out", "нет ответа вовремя"},
    {"Timeout was reached", "нет ответа вовремя"},
    {"SSL certificate problem", "сертификат сервера не прошёл проверку", Extra::cert},
    {"certificate verify failed", "сертификат сервера не прошёл проверку", Extra::cert},
    {"Operation not supported", "действие не поддерживается"},
    {"wrong version number", "сервер ответил не по TLS"},
    {"packet length too long", "сервер ответил не по TLS"},
    {"unexpected eof while reading", "другая сторона оборвала соединение"},
    {"TLS failure", "защищённое соединение не установилось"},
    // libcurl's texts of its codes that reach a screen without a system text inside
    {"SSL connect error", "защищённое соединение не установилось"},
    {"Empty reply from server", "сервер закрыл соединение, ничего не ответив"},
    {"Server returned nothing", "сервер закрыл соединение, ничего не ответив"},
    {"Failure when receiving data from the peer", "ответ сервера не дошёл"},
    {"Failed sending data to the peer", "запрос до сервера не дошёл"},
    {"Weird server reply", "сервер ответил не по протоколу"},
    {"Received HTTP/0.9 when not allowed", "сервер ответил не по HTTP"},
    {"URL using bad/illegal format or missing URL", "адрес записан неверно"},
    {"Unsupported protocol", "этот протокол не поддерживается"},
    {"Operation not permitted", "действие не разрешено"},
    {"Daemon not running", "служба обнаружения avahi-daemon не запущена"},
    {"No application is registered as handling this file", "нет программы для файлов этого типа"},
    {"No such file or directory", "файла нет"},
    {"Permission denied", "нет доступа"},
    {"No space left on device", "на диске нет места"},
    {"Read-only file system", "диск только для чтения"},
    {"File exists", "файл уже есть"},
    {"Directory not empty", "папка не пуста"},
    {"Too many open files", "открыто слишком много файлов"},
    {"Is a directory", "это папка, а не файл"},
    {"Not a directory", "часть пути — файл, а не папка"},
    {"stream did not contain valid UTF-8", "файл не в кодировке UTF-8"},
};

// OpenSSL's name of what is wrong with the certificate, as said after the needle.
constexpr std::pair<std::string_view, std::string_view> cert_faults[] = {
    {"self-signed certificate in certificate chain", "в цепочке самоподписанный сертификат"},
    {"self signed certificate in certificate chain", "в цепочке самоподписанный сертификат"},
    {"self-signed certificate", "сертификат самоподписанный"},
    {"self signed certificate", "сертификат самоподписанный"},
    {"certificate has expired", "срок сертификата истёк"},
    {"certificate is not yet valid", "сертификат ещё не действует"},
    {"unable to get local issuer certificate", "издатель сертификата неизвестен"},
    {"unable to get issuer certificate", "издатель сертификата неизвестен"},
    {"Hostname mismatch", "сертификат выдан другому имени"},
    {"hostname mismatch", "сертификат выдан другому имени"},
    {"IP address mismatch", "сертификат выдан другому адресу"},
};

std::string cert_fault(std::string_view rest) {
    for (const auto& [english, russian] : cert_faults)
        if (rest.find(english) != std::string_view::npos) return std::string(russian);
    return {};
}

// "Failed to connect to 127.0.0.1 port 9 after 0 ms: …" -> "127.0.0.1:9".
std::string curl_host_port(std::string_view text) {
    constexpr std::string_view head = "Failed to connect to ";
    std::size_t at = text.find(head);
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + head.size());
    std::size_t port_at = rest.find(" port ");
    if (port_at == std::string_view::npos) return {};
    std::string_view host = rest.substr(0, port_at);
    std::string_view port = rest.substr(port_at + 6);
    std::size_t end = 0;
    while (end < port.size() && port[end] >= '0' && port[end] <= '9') ++end;
    if (host.empty() || end == 0) return {};
    return fmt::format("{}:{}", host, port.substr(0, end));
}

// Our sentences for the system's error numbers; the texts keyed by words below say the same for the English
// texts that libraries write without a number.
std::optional<std::string_view> errno_sentence(int code) {
    switch (code) {
        case ENOENT: return "файла нет";
        case EACCES: return "нет доступа";
        case EPERM: return "действие не разрешено";
        case EEXIST: return "файл уже есть";
        case ENOTEMPTY: return "папка не пуста";
        case EISDIR: return "это папка, а не файл";
        case ENOTDIR: return "часть пути — файл, а не папка";
        case ENOSPC: return "на диске нет места";
        case EDQUOT: return "квота диска исчерпана";
        case EROFS: return "диск только для чтения";
        case EMFILE:
        case ENFILE: return "открыто слишком много файлов";
        case EFBIG: return "файл слишком велик";
        case ENAMETOOLONG: return "слишком длинное имя файла";
        case ELOOP: return "в пути ссылки по кругу";
        case EXDEV: return "файл на другом диске";
        case EBUSY: return "устройство или файл заняты";
        case ETXTBSY: return "файл программы занят";
        case ENOEXEC: return "файл не запускается как программа";
        case E2BIG: return "слишком длинный список аргументов";
        case EIO: return "ошибка чтения или записи на устройстве";
        case ENOMEM: return "не хватает памяти";
        case EAGAIN: return "ресурс временно занят";
        case EINTR: return "прервано сигналом";
        case EINVAL: return "недопустимый аргумент";
        case ESRCH: return "такого процесса нет";
        case ENODEV:
        case ENXIO: return "устройства нет";
        case EOPNOTSUPP: return "действие не поддерживается";
        case ECONNREFUSED: return "соединение отклонено";
        case ECONNRESET: return "соединение сброшено другой стороной";
        case ECONNABORTED:
        case ECANCELED: return "соединение прервано";
        case EPIPE: return "соединение оборвалось";
        case ENOTCONN: return "соединения нет";
        case ETIMEDOUT: return "нет ответа вовремя";
        case ENETUNREACH:
        case ENETDOWN:
        case EHOSTUNREACH:
        case EHOSTDOWN: return "нет сети";
        case EADDRINUSE: return "адрес уже занят";
        case EADDRNOTAVAIL: return "такого адреса у этой машины нет";
        case EILSEQ: return "недопустимая последовательность байтов";
        default: return std::nullopt;
    }
}

// "… (os error N)", the way a failed file operation is told: the number says what happened, whichever language
// the words before it are in.
std::optional<int> os_error_number(std::string_view text) {
    constexpr std::string_view head = " (os error ";
    if (!text.ends_with(')')) return std::nullopt;
    std::size_t at = text.rfind(head);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view number = text.substr(at + head.size(), text.size() - at - head.size() - 1);
    if (number.empty() || number.size() > 6) return std::nullopt;
    int n = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::optional<std::string> from_table(std::string_view text) {
    if (auto code = os_error_number(text)) return russian_os_error(*code);
    for (const Known& k : table) {
        std::size_t at = text.find(k.needle);
        if (at == std::string_view::npos) continue;
        std::string extra;
        std::string_view rest = text.substr(at + k.needle.size());
        if (k.extra == Extra::rest) extra = std::string(rest.substr(0, rest.find(' ')));
        else if (k.extra == Extra::host_port) extra = curl_host_port(text);
        else if (k.extra == Extra::cert) extra = cert_fault(rest);
        if (extra.empty()) return std::string(k.russian);
        return fmt::format("{} — {}", k.russian, extra);
    }
    return std::nullopt;
}

// ---- the JSON reader's refusals ------------------------------------------------------------------

bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits off the reader's " at line L column C" (or the parser's "parse error at line L, column C: ") as
// " (строка L, столбец C)".
std::string split_position(std::string_view& msg) {
    constexpr std::string_view parse_head = "parse error at line ";
    if (msg.starts_with(parse_head)) {
        std::string_view rest = msg.substr(parse_head.size());
        std::size_t comma = rest.find(", column ");
        std::size_t colon = rest.find(": ");
        if (comma == std::string_view::npos || colon == std::string_view::npos || comma > colon) return {};
        std::string_view line = rest.substr(0, comma);
        std::string_view column = rest.substr(comma + 9, colon - comma - 9);
        if (!digits(line) || !digits(column)) return {};
        msg = rest.substr(colon + 2);
        return fmt::format(" (строка {}, столбец {})", line, column);
    }
    std::size_t at = msg.rfind(" at line ");
    if (at == std::string_view::npos) return {};
    std::string_view rest = msg.substr(at + 9);
    std::size_t column_at = rest.find(" column ");
    if (column_at == std::string_view::npos) return {};
    std::string_view line = rest.substr(0, column_at);
    std::string_view column = rest.substr(column_at + 8);
    if (!digits(line) || !digits(column)) return {};
    msg = msg.substr(0, at);
    return fmt::format(" (строка {}, столбец {})", line, column);
}

// What the reader found: "integer `5`", "string \"x\"", "null", "map"…
std::string found_value(std::string_view d) {
    constexpr std::pair<std::string_view, std::string_view> kinds[] = {
        {"boolean ", "логическое "}, {"integer ", "целое число "}, {"floating point ", "дробное число "},
        {"string ", "текст "},
    };
    for (const auto& [english, russian] : kinds)
        if (d.starts_with(english)) return fmt::format("{}{}", russian, d.substr(english.size()));
    if (d == "sequence") return "список";
    if (d == "map") return "объект";
    return std::string(d);
}

// What the reader wanted: "a string", "u64", "struct Manifest", "enum Health"…
std::string wanted_value(std::string_view w) {
    constexpr std::pair<std::string_view, std::string_view> whole[] = {
        {"a string", "текст"}, {"a boolean", "логическое значение"}, {"a sequence", "список"},
        {"a map", "объект"}, {"unit variant", "пустое значение"}, {"f64", "число"}, {"f32", "число"},
        {"a string or a map of one key", "текст или объект с одним ключом"},
    };
    for (const auto& [english, russian] : whole)
        if (w == english) return std::string(russian);
    if (w.size() >= 2 && (w[0] == 'u' || w[0] == 'i') && (digits(w.substr(1)) || w.substr(1) == "size"))
        return w[0] == 'u' ? "целое число не меньше нуля" : "целое число";
    constexpr std::pair<std::string_view, std::string_view> heads[] = {
        {"struct variant ", "объект "}, {"tuple struct ", "список "}, {"struct ", "объект "},
        {"enum ", "одно из значений "},
    };
    for (const auto& [english, russian] : heads)
        if (w.starts_with(english)) return fmt::format("{}{}", russian, w.substr(english.size()));
    return std::string(w);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" -> "`a`", "`a` или `b`", "`a`, `b`, `c`".
std::string allowed_names(std::string_view names) {
    if (names.starts_with("one of ")) return std::string(names.substr(7));
    if (std::size_t at = names.find("` or `"); at != std::string_view::npos)
        return fmt::format("{}` или `{}", names.substr(0, at), names.substr(at + 6));
    return std::string(names);
}

// What the parser's reader of single tokens found wrong, in our words.
std::optional<std::string_view> json_token_fault(std::string_view msg) {
    constexpr std::pair<std::string_view, std::string_view> faults[] = {
        {"invalid string: missing closing quote", "текст в кавычках не закрыт кавычкой"},
        {"invalid string: control character",
         "в тексте в кавычках перевод строки или другой управляющий символ: не закрыта кавычка?"},
        {"invalid string: forbidden character after backslash", "после обратной косой черты недопустимый символ"},
        {"invalid string: '\\u' must be followed by 4 hex digits", "после \\u нужны четыре шестнадцатеричные цифры"},
        {"invalid string: surrogate", "неверная пара \\u для символа вне основной плоскости"},
        {"invalid string: ill-formed UTF-8 byte", "в тексте байт, которого нет в UTF-8"},
        {"invalid number", "неверно записано число"},
        {"invalid literal", "неизвестное слово: без кавычек пишутся только числа, true, false и null"},
        {"invalid BOM", "неверная метка порядка байтов в начале"},
    };
    for (const auto& [english, russian] : faults)
        if (msg.find(english) != std::string_view::npos) return russian;
    return std::nullopt;
}

std::optional<std::string> json_refusal(std::string_view msg) {
    std::string where = split_position(msg);
    auto said = [&](std::string text) { return std::optional<std::string>(text + where); };
    auto between = [](std::string_view s, std::string_view head, std::string_view tail) -> std::optional<std::string_view> {
        if (!s.starts_with(head)) return std::nullopt;
        s.remove_prefix(head.size());
        if (!s.ends_with(tail)) return std::nullopt;
        s.remove_suffix(tail.size());
        return s;
    };
    if (msg == "expected value") return said("ожидалось значение JSON");
    if (msg == "trailing characters") return said("после значения JSON лишний текст");
    if (msg == "invalid JSON") return said("это не JSON");
    if (msg == "number overflow") return said("число слишком велико");
    if (msg == "NUL byte in the text") return said("в тексте нулевой байт");
    if (auto name = between(msg, "missing field `", "`")) return said(fmt::format("нет поля «{}»", *name));
    if (auto name = between(msg, "duplicate field `", "`")) return said(fmt::format("поле «{}» указано дважды", *name));
    if (auto n = between(msg, "nesting deeper than ", " levels")) return said(fmt::format("вложенность глубже {} уровней", *n));
    if (auto n = between(msg, "more than ", " values")) return said(fmt::format("больше {} значений", *n));
    if (msg == "odd number of digits") return said("нечётное число шестнадцатеричных цифр");
    if (msg.starts_with("invalid character `")) {
        std::size_t at = msg.find("` at position ");
        if (at != std::string_view::npos && digits(msg.substr(at + 14)))
            return said(fmt::format("недопустимый символ {}` на месте {}", msg.substr(18, at - 18), msg.substr(at + 14)));
    }
    for (std::string_view head : {std::string_view("invalid type: "), std::string_view("invalid value: ")}) {
        if (!msg.starts_with(head)) continue;
        std::string_view rest = msg.substr(head.size());
        std::size_t at = rest.rfind(", expected ");
        if (at == std::string_view::npos) break;
        return said(fmt::format("{}: {}, а нужно {}", head == "invalid type: " ? "не тот тип" : "недопустимое значение",
                                found_value(rest.substr(0, at)), wanted_value(rest.substr(at + 11))));
    }
    if (msg.starts_with("unknown variant `")) {
        std::size_t at = msg.find("`, expected ");
        if (at != std::string_view::npos)
            return said(fmt::format("неизвестное значение {}`, допустимо: {}", msg.substr(16, at - 16),
                                    allowed_names(msg.substr(at + 12))));
    }
    if (msg.starts_with("invalid length ")) {
        std::string_view rest = msg.substr(15);
        std::size_t comma = rest.find(", expected ");
        std::size_t with = rest.rfind(" with ");
        if (comma != std::string_view::npos && with != std::string_view::npos && rest.ends_with(" elements") &&
            with > comma)
            return said(fmt::format("элементов {}, а нужно {}", rest.substr(0, comma),
                                    rest.substr(with + 6, rest.size() - with - 6 - 9)));
    }
    if (msg.starts_with("syntax error while parsing ")) {
        if (msg.find("unexpected end of input") != std::string_view::npos ||
            msg.find("end of input; expected") != std::string_view::npos)
            return said("JSON оборвался на полуслове");
        // Nothing of JSON at the very start: the text is something else altogether.
        if (where == " (строка 1, столбец 1)" && msg.starts_with("syntax error while parsing value "))
            return said("это не JSON");
        // Text after a whole value is read as a token too: that it follows the value says more than its kind.
        if (msg.ends_with("; expected end of input")) return said("после значения JSON лишний текст");
        if (auto lexed = json_token_fault(msg)) return said(std::string(*lexed));
        constexpr std::pair<std::string_view, std::string_view> contexts[] = {
            {"syntax error while parsing object key ", "на месте имени поля нет имени в кавычках (лишняя запятая?)"},
            {"syntax error while parsing object separator ", "после имени поля нет двоеточия"},
            {"syntax error while parsing object ", "между полями нет запятой, или объект не закрыт «}»"},
            {"syntax error while parsing array ", "между элементами списка нет запятой, или список не закрыт «]»"},
            {"syntax error while parsing value ", "на этом месте нет значения"},
        };
        for (const auto& [head, russian] : contexts)
            if (msg.starts_with(head)) return said(std::string(russian));
        return said("это не JSON");
    }
    return std::nullopt;
}

// ---- messages that carry a library text after words of their own --------------------------------

// The fixed English heads the program keeps in front of a library text.
constexpr std::string_view kept_heads[] = {"IO error", "invalid args `"};

bool fixed_head(std::string_view head) {
    return std::any_of(std::begin(kept_heads), std::end(kept_heads), [&](std::string_view h) {
        return h.back() == '`' ? head.starts_with(h) : head == h;
    });
}

std::string translated(std::string_view text, int depth) {
    if (auto json = json_refusal(text)) return *json;
    // A head of our own ("каталог недоступен", "IO error") stays; the library's text after it is translated.
    // A head is our own once it holds a non-ASCII byte, so every head past the first such byte is: one pass.
    if (depth < 8) {
        const std::size_t own = static_cast<std::size_t>(
            std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) -
            text.begin());
        for (std::size_t at = text.find(": "); at != std::string_view::npos; at = text.find(": ", at + 2)) {
            if (own >= at && !fixed_head(text.substr(0, at))) continue;
            return fmt::format("{}: {}", text.substr(0, at), translated(text.substr(at + 2), depth + 1));
        }
    }
    if (auto known = from_table(text)) return *known;
    return std::string(text);
}

}  // namespace

std::string russian_library_text(std::string_view text) { return translated(text, 0); }

std::string russian_os_error(int code) {
    if (auto sentence = errno_sentence(code)) return std::string(*sentence);
    return os_error_message(code);
}

std::string russian_resolver_error(int eai) {
    switch (eai) {
        case EAI_NONAME:
        case EAI_NODATA:
        case EAI_AGAIN:
        case EAI_ADDRFAMILY: return "адрес не найден";
        case EAI_FAIL: return "служба имён не отвечает";
        case EAI_SERVICE: return "такой службы нет";
        case EAI_MEMORY: return "не хватает памяти";
        case EAI_SYSTEM: return russian_os_error(errno);
        default: return fmt::format("адрес не найден (ошибка поиска {})", eai);
    }
}

std::string russian_error_text(std::string_view category, int value, std::string_view text) {
    namespace aerr = boost::asio::error;
    namespace http = boost::beast::http;
    namespace ws = boost::beast::websocket;
    // The system's own categories: the number is errno, and the text follows the locale.
    if (category == "system" || category == "generic") return russian_os_error(value);
    if (category == "asio.misc") {
        if (value == aerr::eof) return "другая сторона закрыла соединение";
        if (value == aerr::already_open) return "уже открыто";
        if (value == aerr::not_found) return "не найдено";
    }
    // The resolver's codes: the C library's texts of them are translated by the locale too.
    if (category == "asio.netdb") {
        if (value == aerr::host_not_found || value == aerr::host_not_found_try_again || value == aerr::no_data)
            return "адрес не найден";
        if (value == aerr::no_recovery) return "служба имён не отвечает";
    }
    if (category == "asio.addrinfo") {
        if (value == aerr::service_not_found) return "такой службы нет";
        if (value == aerr::socket_type_not_supported) return "действие не поддерживается";
    }
    if (category == "asio.ssl.stream" && value == 1) return "соединение оборвалось посреди сообщения";  // stream_truncated
    if (category == "beast.http") {
        if (value == static_cast<int>(http::error::end_of_stream)) return "другая сторона закрыла соединение";
        if (value == static_cast<int>(http::error::partial_message) || value == static_cast<int>(http::error::short_read))
            return "соединение оборвалось посреди сообщения";
        if (value == static_cast<int>(http::error::header_limit) || value == static_cast<int>(http::error::body_limit) ||
            value == static_cast<int>(http::error::buffer_overflow))
            return "сообщение больше допустимого";
        return "ответ не по протоколу HTTP";
    }
    if (category == "boost.beast.websocket") {
        if (value == static_cast<int>(ws::error::closed)) return "другая сторона закрыла соединение";
        if (value == static_cast<int>(ws::error::buffer_overflow) || value == static_cast<int>(ws::error::message_too_big))
            return "сообщение больше допустимого";
        return "ответ не по протоколу WebSocket";
    }
    if (category == "boost.beast" && value == static_cast<int>(boost::beast::error::timeout)) return "нет ответа вовремя";
    return russian_library_text(text);
}

}  // namespace kv
