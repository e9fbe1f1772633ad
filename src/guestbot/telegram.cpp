#include "guestbot/telegram.h"

#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "settings/http_status.h"
#include "settings/service_url.h"
#include "settings/telegram.h"

namespace kv {

namespace {

HttpClient plain_client() {
    HttpClientBuilder b;
    b.timeout = std::chrono::seconds(30);
    // A builder without headers, proxy or certificates has nothing that could fail.
    return HttpClient::build(std::move(b)).value();
}

// The answer's "description" when it is text; an unreadable answer counts as empty.
std::optional<std::string> description(const std::string& body) {
    auto v = json::parse(body);
    if (!v || !v->is_object()) return std::nullopt;
    const json::Value* d = v->find("description");
    if (!d || !d->is_string()) return std::nullopt;
    return d->string;
}

bool answered_ok(const std::string& body) {
    auto v = json::parse(body);
    if (!v || !v->is_object()) return false;
    const json::Value* ok = v->find("ok");
    return ok && ok->kind == json::Value::Kind::Bool && ok->boolean;
}

}  // namespace

TelegramClient telegram_client(std::string token) {
    auto web = http_client(std::chrono::seconds(90));
    return TelegramClient{std::move(token), web ? std::move(*web) : plain_client()};
}

std::expected<void, std::string> send_file(const TelegramClient& client, std::string_view method,
                                           std::string_view field, std::string_view file_name,
                                           std::string_view mime, std::string_view chat, std::string_view bytes,
                                           const UploadPauses& pauses) {
    auto upload = http_client(std::chrono::seconds(300));
    if (!upload) return std::unexpected(without_token(upload.error().message(), client.token));
    const std::string base = telegram_base_url();
    std::string last;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        HttpRequest req;
        req.method = "POST";
        req.multipart.push_back(MultipartField{"chat_id", std::string(chat), std::nullopt, std::nullopt, std::nullopt});
        req.multipart.push_back(MultipartField{std::string(field), std::string(bytes), std::nullopt,
                                               std::string(file_name), std::string(mime)});
        auto resp = telegram_send(*upload, base, client.token, method, std::move(req));
        if (!resp) {
            last = std::move(resp.error());
        } else {
            if (answered_ok(resp->body)) return {};
            last = fmt::format("телеграм ответил {}: {}", status_text(resp->status),
                               description(resp->body).value_or("без объяснения"));
            if (resp->status >= 400 && resp->status <= 499) return std::unexpected(std::move(last));
        }
        if (attempt == 1) std::this_thread::sleep_for(pauses.first);
        else if (attempt == 2) std::this_thread::sleep_for(pauses.second);
    }
    return std::unexpected(std::move(last));
}

std::expected<void, std::string> send_photo(const TelegramClient& client, std::string_view chat,
                                            std::string_view bytes, const UploadPauses& pauses) {
    return send_file(client, "sendPhoto", "photo", "picture.jpg", "image/jpeg", chat, bytes, pauses);
}

}  // namespace kv
