#include "updater/probe.h"

#include <cstdlib>

#include "settings/http_client.h"
#include "settings/service_url.h"

namespace kv::updater {

std::string server_base(std::string_view host) { return base_url("KORVANE_UPDATE_URL", fmt::format("https://{}", host)); }

std::string release_address(std::string_view base, std::string_view folder) {
    return fmt::format("{}/{}/latest.json", base, folder);
}

std::optional<std::filesystem::path> trusted_ca() {
    const char* v = std::getenv("KORVANE_UPDATE_CA");
    if (!v || !*v) return std::nullopt;
    return std::filesystem::path(v);
}

std::expected<void, std::string> probe(const std::string& address, std::string_view folder,
                                       const ProbeSettings& settings) {
    auto unreachable = [](const std::string& cause) {
        return std::unexpected(fmt::format("Сервер обновлений недоступен: {}", cause));
    };
    HttpClientBuilder b;
    b.timeout = settings.limit;
    b.ca_file = settings.ca_file;
    auto client = HttpClient::build(std::move(b));
    if (!client) return unreachable(fmt::format("не создать http-клиент: {}", client.error().detail));
    HttpRequest head;
    head.method = "HEAD";
    head.url = address;
    auto answer = client->send(head);
    if (!answer) return unreachable(answer.error().message());
    if (answer->status == 404)
        return std::unexpected(
            fmt::format("В канале «{}» пока нет ни одной сборки. Смените канал внизу боковой панели («канал обновлений»).", folder));
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(fmt::format("Сервер обновлений ответил {} на {}", answer->status, address));
    return {};
}

}  // namespace kv::updater
