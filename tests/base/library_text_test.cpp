// What the user reads for the texts that libraries and the system hand back.
#include <netdb.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/library_text.h"
#include "testing/testing.h"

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
        {"parse error at line 3, column 14: syntax error while parsing value - invalid string: missing closing quote",
         "текст в кавычках не закрыт кавычкой (строка 3, столбец 14)"},
        {"parse error at line 4, column 1: syntax error while parsing object key - unexpected '}'; expected string literal",
         "на месте имени поля нет имени в кавычках (лишняя запятая?) (строка 4, столбец 1)"},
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

// The system's errors as the user reads them, whatever the locale: a window's process takes its locale from LANG,
// and strerror, the system category of std::error_code and Asio, and the resolver then answer in Russian. Each row
// is read in the C locale and in ru_RU.UTF-8 (made in the test's folder), and reads our sentence in both.
TEST(LibraryText, SystemErrorsReadTheSameInEveryLocale) {
    namespace asio = boost::asio;
    kv::testing::TempDir dir;
    ASSERT_EQ(kv::testing::make_russian_locale(dir / "locale"), std::nullopt);
    // A refused connection of a real socket: a port that was free a moment ago.
    auto refused = [] {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        const auto at = acceptor.local_endpoint();
        acceptor.close();
        asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect(at, ec);
        return ec;
    };
    // A path under a file: the file system's own failure.
    auto under_a_file = [&] {
        kv::testing::spit(dir / "file", "");
        std::error_code ec;
        std::filesystem::create_directories(dir / "file" / "sub", ec);
        return ec;
    };
    struct Row {
        std::string what;
        std::string shown;
    };
    auto rows = [&]() -> std::vector<Row> {
        return {
            {"errno ENOENT", kv::russian_os_error(ENOENT)},
            {"errno EACCES", kv::russian_os_error(EACCES)},
            {"errno of no sentence of ours", kv::russian_os_error(EMLINK)},
            {"our own message of a failed file operation", kv::IoError::from_errno(ENOENT).message()},
            {"our head before the system's text as the locale wrote it",
             kv::russian_library_text(fmt::format("каталог недоступен: {} (os error {})", std::strerror(ENOENT), ENOENT))},
            {"a start of a missing program", kv::russian_library_text(fmt::format("serve не запускается: {} (os error 2)",
                                                                                   std::strerror(ENOENT)))},
            {"std::error_code of the system category",
             kv::russian_error_text(std::error_code(ECONNREFUSED, std::system_category()))},
            {"the file system's error_code", kv::russian_error_text(under_a_file())},
            {"Asio's refused connection", kv::russian_error_text(refused())},
            {"Asio's end of file", kv::russian_error_text(boost::system::error_code(asio::error::eof))},
            {"Asio's cancelled operation", kv::russian_error_text(boost::system::error_code(asio::error::operation_aborted))},
            {"the resolver's code in Asio", kv::russian_error_text(boost::system::error_code(asio::error::host_not_found))},
            {"Beast's end of stream", kv::russian_error_text(boost::system::error_code(boost::beast::http::error::end_of_stream))},
            {"the WebSocket closed", kv::russian_error_text(boost::system::error_code(boost::beast::websocket::error::closed))},
            {"getaddrinfo's EAI_NONAME", kv::russian_resolver_error(EAI_NONAME)},
        };
    };
    const std::vector<Row> want = {
        {"errno ENOENT", "файла нет"},
        {"errno EACCES", "нет доступа"},
        {"errno of no sentence of ours", "Too many links"},
        {"our own message of a failed file operation", "No such file or directory (os error 2)"},
        {"our head before the system's text as the locale wrote it", "каталог недоступен: файла нет"},
        {"a start of a missing program", "serve не запускается: файла нет"},
        {"std::error_code of the system category", "соединение отклонено"},
        {"the file system's error_code", "часть пути — файл, а не папка"},
        {"Asio's refused connection", "соединение отклонено"},
        {"Asio's end of file", "другая сторона закрыла соединение"},
        {"Asio's cancelled operation", "соединение прервано"},
        {"the resolver's code in Asio", "адрес не найден"},
        {"Beast's end of stream", "другая сторона закрыла соединение"},
        {"the WebSocket closed", "другая сторона закрыла соединение"},
        {"getaddrinfo's EAI_NONAME", "адрес не найден"},
    };
    auto check = [&](const char* locale) {
        SCOPED_TRACE(locale);
        const auto got = rows();
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(want[i].what);
            EXPECT_EQ(got[i].what, want[i].what);
            EXPECT_EQ(got[i].shown, want[i].shown);
        }
    };
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    check("C");
    {
        kv::testing::EnvGuard locales("LOCPATH", (dir / "locale").string());
        ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr);
        // The locale speaks Russian, as the window's does: the C library's own words are no longer English.
        EXPECT_STRNE(std::strerror(ENOENT), "No such file or directory");
        check("ru_RU.UTF-8");
        std::setlocale(LC_ALL, "C");
    }
}

}  // namespace
