#include "settings/telegram.h"

#include <fmt/format.h>

namespace kv {

std::string telegram_token_segment(std::string_view token) {
    std::string out;
    for (unsigned char c : token) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                     c == '_' || c == '-';
        if (plain) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string telegram_method_url(std::string_view base, std::string_view token, std::string_view method) {
    return fmt::format("{}/bot{}/{}", base, telegram_token_segment(token), method);
}

std::string without_token(std::string text, std::string_view token) {
    for (const std::string& secret : {std::string(token), telegram_token_segment(token)}) {
        if (secret.empty()) continue;
        for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "…");
    }
    return text;
}

std::expected<HttpResponse, std::string> telegram_send(const HttpClient& client, std::string_view base,
                                                       std::string_view token, std::string_view method,
                                                       HttpRequest request) {
    request.url = telegram_method_url(base, token, method);
    request.holds_secret = true;  // the token is in the path: no redirect takes it to another host
    auto resp = client.send(request);
    // The client's texts never carry the address; the token is taken out once more in case a library's does.
    if (!resp) return std::unexpected(without_token(resp.error().message(), token));
    return std::move(*resp);
}

}  // namespace kv
