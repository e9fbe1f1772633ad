// What the user reads for the texts that libraries and the system hand back.
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "base/library_text.h"

namespace {

TEST(LibraryText, CommonTextsReadRussian) {
    struct Row {
        std::string_view library;
        std::string_view shown;
    };
    const Row rows[] = {
        // libcurl
        {"Could not resolve host: api.openai.com", "адрес не найден — api.openai.com"},
        {"Could not resolve proxy: proxy.local", "адрес прокси не найден — proxy.local"},
        {"Couldn't resolve host name", "адрес не найден"},
        {"Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
         "соединение отклонено — 127.0.0.1:9"},
        {"Failed to connect to api.anthropic.com port 443 after 3 ms: Connection refused",
         "соединение отклонено — api.anthropic.com:443"},
        {"Failed to connect to 10.1.1.1 port 80 after 1 ms: Network is unreachable", "нет сети"},
        {"Connection timed out after 5001 milliseconds", "нет ответа вовремя"},
        {"SSL certificate problem: self-signed certificate",
         "сертификат сервера не прошёл проверку — сертификат самоподписанный"},
        // Asio and the link's connection reasons
        {"Connection refused", "соединение отклонено"},
        {"Operation canceled", "соединение прервано"},
        {"Broken pipe", "соединение оборвалось"},
        {"Connection reset by peer", "соединение сброшено другой стороной"},
        {"stream truncated", "соединение оборвалось посреди сообщения"},
        {"End of file", "другая сторона закрыла соединение"},
        // Avahi, the file opener
        {"Daemon not running", "служба обнаружения avahi-daemon не запущена"},
        {"No application is registered as handling this file", "нет программы для файлов этого типа"},
        // the system
        {"No such file or directory (os error 2)", "файла нет"},
        {"Permission denied (os error 13)", "нет доступа"},
        {"Is a directory (os error 21)", "это папка, а не файл"},
        // resolver, sockets and the opener as users met them
        {"Name or service not known", "адрес не найден"},
        {"failed to lookup address information: Name or service not known", "адрес не найден"},
        {"Connection refused (os error 111)", "соединение отклонено"},
        {"Timeout was reached", "нет ответа вовремя"},
        {"Operation timed out after 20001 milliseconds with 0 bytes received", "нет ответа вовремя"},
        {"Operation not supported", "действие не поддерживается"},
        {"Address already in use (os error 98)", "адрес уже занят"},
        {"No such file or directory (os error 2)", "файла нет"},
        // TLS: the certificate's fault is named
        {"certificate verify failed: self-signed certificate", "сертификат сервера не прошёл проверку — сертификат самоподписанный"},
        {"SSL certificate problem: certificate has expired", "сертификат сервера не прошёл проверку — срок сертификата истёк"},
        {"certificate verify failed", "сертификат сервера не прошёл проверку"},
        {"application data after close notify (SSL routines)", "другая сторона закрыла соединение не по правилам"},
        // the TLS client's reasons when a server does not speak TLS at all
        {"wrong version number", "сервер ответил не по TLS"},
        {"TLS failure", "защищённое соединение не установилось"},
        {"unexpected eof while reading", "другая сторона оборвала соединение"},
        // libcurl's own texts of a failed transfer; a system text inside one wins as the more telling
        {"Empty reply from server", "сервер закрыл соединение, ничего не ответив"},
        {"Server returned nothing (no headers, no data)", "сервер закрыл соединение, ничего не ответив"},
        {"Recv failure: Connection reset by peer", "соединение сброшено другой стороной"},
        {"Failure when receiving data from the peer", "ответ сервера не дошёл"},
        {"Send failure: Broken pipe", "соединение оборвалось"},
        {"Failed sending data to the peer", "запрос до сервера не дошёл"},
        {"SSL connect error", "защищённое соединение не установилось"},
        {"Weird server reply", "сервер ответил не по протоколу"},
        {"URL using bad/illegal format or missing URL", "адрес записан неверно"},
        // a head of our own stays, the library's text after it is translated; fixed English heads stay too
        {"каталог недоступен: No such file or directory (os error 2)", "каталог недоступен: файла нет"},
        {"IO error: certificate verify failed: self-signed certificate",
         "IO error: сертификат сервера не прошёл проверку — сертификат самоподписанный"},
        {"IO error: Connection refused (os error 111)", "IO error: соединение отклонено"},
        {"не запустить gw (node): Permission denied (os error 13)", "не запустить gw (node): нет доступа"},
        {"StartTls is not available on the server", "StartTls is not available on the server"},
        {"порт 127.0.0.1:5: ответ не тот", "порт 127.0.0.1:5: ответ не тот"},
        // anything else passes unchanged
        {"HTTP 500", "HTTP 500"},
        {"", ""},
        {"ключ не подошёл", "ключ не подошёл"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.library);
        EXPECT_EQ(kv::russian_library_text(row.library), row.shown);
    }
}

TEST(LibraryText, JsonRefusalsReadRussianWithTheirPosition) {
    struct Row {
        std::string_view reader;
        std::string_view shown;
    };
    const Row rows[] = {
        {"expected value at line 1 column 1", "ожидалось значение JSON (строка 1, столбец 1)"},
        {"trailing characters at line 3 column 14", "после значения JSON лишний текст (строка 3, столбец 14)"},
        {"missing field `kind` at line 1 column 21", "нет поля «kind» (строка 1, столбец 21)"},
        {"missing field `action`", "нет поля «action»"},
        {"duplicate field `name` at line 2 column 9", "поле «name» указано дважды (строка 2, столбец 9)"},
        {"invalid type: integer `5`, expected a string at line 1 column 8",
         "не тот тип: целое число `5`, а нужно текст (строка 1, столбец 8)"},
        {"invalid type: null, expected struct Manifest at line 1 column 4",
         "не тот тип: null, а нужно объект Manifest (строка 1, столбец 4)"},
        {"invalid type: string \"45\", expected u64 at line 1 column 55",
         "не тот тип: текст \"45\", а нужно целое число не меньше нуля (строка 1, столбец 55)"},
        {"invalid type: string \"Connection refused\", expected a boolean",
         "не тот тип: текст \"Connection refused\", а нужно логическое значение"},
        {"invalid value: integer `-1`, expected u32 at line 1 column 9",
         "недопустимое значение: целое число `-1`, а нужно целое число не меньше нуля (строка 1, столбец 9)"},
        {"unknown variant `Need`, expected `need` or `have` at line 1 column 15",
         "неизвестное значение `Need`, допустимо: `need` или `have` (строка 1, столбец 15)"},
        {"unknown variant `x`, expected one of `a`, `b`, `c`", "неизвестное значение `x`, допустимо: `a`, `b`, `c`"},
        {"parse error at line 1, column 1: syntax error while parsing value - invalid literal; expected '[', '{', or a literal",
         "это не JSON (строка 1, столбец 1)"},
        {"parse error at line 2, column 1: syntax error while parsing object - unexpected end of input; expected string literal",
         "JSON оборвался на полуслове (строка 2, столбец 1)"},
        {"nesting deeper than 127 levels at line 1 column 128", "вложенность глубже 127 уровней (строка 1, столбец 128)"},
        // our own head and the command bridge's fixed head stay
        {"манифест /m/a.json не разобрать: missing field `id` at line 1 column 2",
         "манифест /m/a.json не разобрать: нет поля «id» (строка 1, столбец 2)"},
        {"invalid args `id` for command `retry_meeting`: invalid type: null, expected a string",
         "invalid args `id` for command `retry_meeting`: не тот тип: null, а нужно текст"},
        // a text merely ending like a position is no refusal
        {"missing the point at line one column two", "missing the point at line one column two"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reader);
        EXPECT_EQ(kv::russian_library_text(row.reader), row.shown);
    }
}

// Where a text has several ": ", the first head that is our own (non-ASCII, or a fixed English one) is the one
// kept, and only what follows it is translated.
TEST(LibraryText, TheFirstHeadOfOurOwnAmongSeveralSeparators) {
    struct Row {
        std::string_view library;
        std::string_view shown;
    };
    const Row rows[] = {
        {"a: b: каталог: No such file or directory", "a: b: каталог: файла нет"},
        {"a: b: c: No such file or directory", "файла нет"},
        {"host: x: Connection refused", "соединение отклонено"},
        {"IO error: a: b: Connection refused", "IO error: соединение отклонено"},
        {"x: IO error: Connection refused", "соединение отклонено"},
        {"invalid args `id` for x: y: Broken pipe", "invalid args `id` for x: соединение оборвалось"},
        {"ошибка: ошибка: Broken pipe", "ошибка: ошибка: соединение оборвалось"},
        {"сбой: IO error: Connection refused", "сбой: IO error: соединение отклонено"},
        {"a: b: c", "a: b: c"},
        {": : :", ": : :"},
        {"::: :", "::: :"},
        {"я:", "я:"},
        {"я: ", "я: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.library);
        EXPECT_EQ(kv::russian_library_text(row.library), row.shown);
    }
}

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A reason made of many short parts is looked at once, not once per separator (a quarter megabyte took seconds: the
// bound leaves a linear pass a wide margin on a loaded machine).
TEST(LibraryText, ManySeparatorsAreReadInLinearTime) {
    std::string text;
    while (text.size() < (1u << 18)) text += "ab: ";
    text += "Connection refused";
    const double before = thread_seconds();
    EXPECT_EQ(kv::russian_library_text(text), "соединение отклонено");
    EXPECT_LT(thread_seconds() - before, 2.0);
}

}  // namespace
