#include "settings/json_request.h"

#include <utility>

namespace kv {

std::expected<HttpRequest, std::string> json_post(std::string url, HttpHeaders headers, const json::Json& body) {
    auto payload = json::to_compact(body);
    if (!payload) return std::unexpected(payload.error().message());
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*payload);
    return request;
}

}  // namespace kv
