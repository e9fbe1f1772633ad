#include "base/library_text.h"

#include <fmt/format.h>

namespace kv {

namespace {

enum class Extra {
    none,       // the sentence says it all
    rest,       // what follows the needle up to the end or a space ("host: api.openai.com")
    host_port,  // libcurl's "Failed to connect to H port P …": "H:P"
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
    {"Host not found", "адрес не найден"},
    {"Network is unreachable", "нет сети"},
    {"No route to host", "нет сети"},
    {"Couldn't connect to server", "соединение отклонено", Extra::host_port},
    {"Connection refused", "соединение отклонено", Extra::host_port},
    {"Connection reset by peer", "соединение сброшено другой стороной"},
    {"Broken pipe", "соединение оборвалось"},
    {"stream truncated", "соединение оборвалось посреди сообщения"},
    {"Operation canceled", "соединение прервано"},
    {"End of file", "другая сторона закрыла соединение"},
    {"Connection timed out", "нет ответа вовремя"},
    {"Operation timed out", "нет ответа вовремя"},
    {"Timeout was reached", "нет ответа вовремя"},
    {"SSL certificate problem", "сертификат сервера не прошёл проверку"},
    {"certificate verify failed", "сертификат сервера не прошёл проверку"},
    {"Daemon not running", "служба обнаружения avahi-daemon не запущена"},
    {"No application is registered as handling this file", "нет программы для файлов этого типа"},
    {"No such file or directory", "файла нет"},
    {"Permission denied", "нет доступа"},
    {"Is a directory", "это папка, а не файл"},
    {"Not a directory", "часть пути — файл, а не папка"},
    {"stream did not contain valid UTF-8", "файл не в кодировке UTF-8"},
};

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

}  // namespace

std::string russian_library_text(std::string_view text) {
    for (const Known& k : table) {
        std::size_t at = text.find(k.needle);
        if (at == std::string_view::npos) continue;
        std::string extra;
        if (k.extra == Extra::rest) {
            std::string_view rest = text.substr(at + k.needle.size());
            extra = std::string(rest.substr(0, rest.find(' ')));
        } else if (k.extra == Extra::host_port) {
            extra = curl_host_port(text);
        }
        if (extra.empty()) return std::string(k.russian);
        return fmt::format("{} — {}", k.russian, extra);
    }
    return std::string(text);
}

}  // namespace kv
