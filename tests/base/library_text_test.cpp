// What the user reads for the texts that libraries and the system hand back.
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
        {"SSL certificate problem: self-signed certificate", "сертификат сервера не прошёл проверку"},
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

}  // namespace
