#include "telegram/bot_api.h"

#include <cstdint>
#include <cstdio>
#include <thread>

#include <stdlib.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/error.h"
#include "base/library_text.h"
#include "base/log.h"
#include "settings/http_status.h"
#include "settings/service_url.h"
#include "settings/telegram.h"

namespace kv {

namespace {

// A builder without headers, proxy or certificates fails only when the HTTP library cannot be loaded.
std::expected<HttpClient, HttpError> plain_client() {
    HttpClientBuilder b;
    b.timeout = std::chrono::seconds(30);
    return HttpClient::build(std::move(b));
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

std::string refusal(const HttpResponse& resp) {
    return fmt::format("телеграм ответил {}: {}", status_text(resp.status),
                       description(resp.body).value_or("без объяснения"));
}

std::string query_escape(std::string_view text, bool keep_slash) {
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
        if (plain) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

void post_json(const TelegramClient& client, std::string_view method, const json::Json& body) {
    HttpRequest req;
    req.method = "POST";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::to_compact(body).value_or("{}");
    if (client.web) (void)telegram_send(*client.web, telegram_base_url(), client.token, method, std::move(req));
}

// A file path of the server that stays beneath the bot's file folder: no empty, "." or ".." segment.
bool plain_file_path(std::string_view path) {
    for (std::size_t start = 0;;) {
        auto slash = path.find('/', start);
        std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_token_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

}  // namespace

json::Json button_markup(const std::vector<Button>& buttons) {
    json::Json rows = json::Json::array();
    for (const Button& b : buttons) rows.push_back(json::Json::array({json::Json{{"text", b.label}, {"callback_data", b.data}}}));
    return json::Json{{"inline_keyboard", std::move(rows)}};
}

std::string mask_bot_token(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto at = text.find("bot", i);
        if (at == std::string_view::npos) break;
        out.append(text.substr(i, at + 3 - i));
        std::size_t j = at + 3, digits = 0;
        while (j < text.size() && is_digit(text[j])) ++j, ++digits;
        std::size_t run = 0;
        if (digits >= 5 && j < text.size() && text[j] == ':') {
            std::size_t k = j + 1;
            while (k < text.size() && is_token_char(text[k])) ++k, ++run;
            if (run >= 20) {
                out += "<ключ скрыт>";
                i = k;
                continue;
            }
        }
        i = at + 3;
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

void send_message(const TelegramClient& client, std::string_view chat, std::string_view text,
                  const std::optional<json::Json>& reply_markup) {
    json::Json body{{"chat_id", std::string(chat)}, {"text", mask_bot_token(text)}};
    if (reply_markup) body["reply_markup"] = *reply_markup;
    post_json(client, "sendMessage", body);
}

void answer_callback_query(const TelegramClient& client, std::string_view callback_query_id) {
    post_json(client, "answerCallbackQuery", json::Json{{"callback_query_id", std::string(callback_query_id)}});
}

std::expected<void, std::string> send_video_or_document(const TelegramClient& client, std::string_view chat,
                                                        std::string_view bytes, const UploadPauses& pauses) {
    auto video = send_file(client, "sendVideo", "video", "footage.mp4", "video/mp4", chat, bytes, pauses);
    if (video) return {};
    auto doc = send_file(client, "sendDocument", "document", "footage.mp4", "video/mp4", chat, bytes, pauses);
    if (doc) return {};
    return std::unexpected(fmt::format("{}; файлом тоже не ушёл: {}", video.error(), doc.error()));
}

std::expected<void, std::string> download_telegram_file_to(const TelegramClient& client, std::string_view file_id,
                                                           const std::filesystem::path& dest) {
    const std::string base = telegram_base_url();
    HttpRequest req;
    req.url = telegram_method_url(base, client.token, "getFile") + "?file_id=" + query_escape(file_id, false);
    req.holds_secret = true;
    if (!client.web) return std::unexpected(client.web.error());
    auto resp = client.web->send(req);
    if (!resp) return std::unexpected(without_token(resp.error().message(), client.token));
    auto answer = json::parse(resp->body);
    if (!answer) return std::unexpected(answer.error().message());
    const json::Value* result = answer->is_object() ? answer->find("result") : nullptr;
    const json::Value* path = result && result->is_object() ? result->find("file_path") : nullptr;
    if (!path || !path->is_string() || !plain_file_path(path->string)) return std::unexpected(std::string("телеграм не отдал путь к файлу"));
    // The path comes from outside: refused above when it could climb out, escaped so it stays one path.
    HttpRequest file;
    file.url = fmt::format("{}/file/bot{}/{}", base, telegram_token_segment(client.token),
                           query_escape(path->string, true));
    file.holds_secret = true;
    file.body_limit = kTelegramFileLimit;
    auto got = client.web->download(file, dest);
    if (!got) return std::unexpected(without_token(got.error().message(), client.token));
    if (got->status < 200 || got->status > 299) return std::unexpected(refusal(*got));
    return {};
}

std::expected<std::string, std::string> download_telegram_file(const TelegramClient& client,
                                                               std::string_view file_id) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-telegram-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(fmt::format("не создать папку для файла: {}", russian_os_error(errno)));
    const std::filesystem::path dir = pattern;
    auto bytes = [&]() -> std::expected<std::string, std::string> {
        KV_TRY_VOID(download_telegram_file_to(client, file_id, dir / "file"));
        auto read = files::read(dir / "file");
        if (!read) return std::unexpected(fmt::format("файл не прочитался: {}", read.error().message()));
        return std::move(*read);
    }();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return bytes;
}

std::expected<std::vector<json::Value>, std::string> get_updates(const TelegramClient& client, std::int64_t offset,
                                                                 int timeout_seconds) {
    HttpRequest req;
    req.url = fmt::format("{}?offset={}&timeout={}", telegram_method_url(telegram_base_url(), client.token, "getUpdates"),
                          offset, timeout_seconds);
    req.holds_secret = true;
    if (!client.web) return std::unexpected(client.web.error());
    auto resp = client.web->send(req);
    if (!resp) return std::unexpected(without_token(resp.error().message(), client.token));
    return read_updates(*resp);
}

namespace {

// A lenient walk over JSON text that only finds where values begin and end, so that one value that does not read
// (a lone surrogate, a byte that is no UTF-8) can be told from the values around it.
struct Spans {
    std::string_view text;
    std::size_t at = 0;

    void blank() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    bool take(char c) {
        blank();
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    }
    // The next value's text; none when its end cannot be found.
    std::optional<std::string_view> value() {
        blank();
        const std::size_t from = at;
        std::size_t depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                for (++at; at < text.size() && text[at] != '"'; ++at)
                    if (text[at] == '\\') ++at;
                if (at >= text.size()) return std::nullopt;
                ++at;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++at;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
                ++at;
            } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
                break;
            } else {
                ++at;
            }
            if (depth == 0 && (c == '"' || c == '}' || c == ']')) break;
        }
        if (depth != 0 || at == from) return std::nullopt;
        return text.substr(from, at - from);
    }
    // The members of an object, key and value text, in order; none when the object's shape cannot be followed.
    std::optional<std::vector<std::pair<std::string, std::string_view>>> members() {
        std::vector<std::pair<std::string, std::string_view>> out;
        if (!take('{')) return std::nullopt;
        if (take('}')) return out;
        do {
            auto key_text = value();
            if (!key_text) return std::nullopt;
            auto key = json::parse(*key_text);
            if (!key || !key->is_string() || !take(':')) return std::nullopt;
            auto v = value();
            if (!v) return std::nullopt;
            out.emplace_back(std::move(key->string), *v);
        } while (take(','));
        if (!take('}')) return std::nullopt;
        return out;
    }
    // The items of an array as text.
    std::optional<std::vector<std::string_view>> items() {
        std::vector<std::string_view> out;
        if (!take('[')) return std::nullopt;
        if (take(']')) return out;
        do {
            auto v = value();
            if (!v) return std::nullopt;
            out.push_back(*v);
        } while (take(','));
        if (!take(']')) return std::nullopt;
        return out;
    }
};

// The update_id of an update that does not read as a whole, when that member itself reads.
std::optional<std::int64_t> unreadable_update_id(std::string_view text) {
    auto members = Spans{text}.members();
    if (!members) return std::nullopt;
    for (const auto& [key, value] : *members) {
        if (key != "update_id") continue;
        auto id = json::parse(value);
        if (!id) return std::nullopt;
        if (id->kind == json::Value::Kind::Int) return id->int_value;
        if (id->kind == json::Value::Kind::Uint && id->uint_value <= std::uint64_t(INT64_MAX))
            return static_cast<std::int64_t>(id->uint_value);
        return std::nullopt;
    }
    return std::nullopt;
}

// An answer that does not read as a whole, read update by update. None when even its outline cannot be followed.
std::optional<std::expected<std::vector<json::Value>, std::string>> read_updates_one_by_one(const HttpResponse& resp) {
    Spans outline{resp.body};
    auto members = outline.members();
    if (!members) return std::nullopt;
    outline.blank();
    if (outline.at != resp.body.size()) return std::nullopt;
    const std::string_view* ok = nullptr;
    const std::string_view* result = nullptr;
    for (const auto& [key, value] : *members) {
        if (key == "ok" && !ok) ok = &value;
        if (key == "result" && !result && value.starts_with('[')) result = &value;
    }
    if (!ok || *ok != "true") return std::unexpected(refusal(resp));
    std::vector<json::Value> out;
    if (!result) return out;
    auto items = Spans{*result}.items();
    if (!items) return std::nullopt;
    for (std::string_view item : *items) {
        auto update = json::parse(item);
        if (update) {
            out.push_back(std::move(*update));
            continue;
        }
        // Skipped, yet confirmed when its id is known: the bot must not ask for it again and again.
        if (auto id = unreadable_update_id(item)) {
            log::warn("guestbot", fmt::format("гостевой бот: обновление {} не читается и пропущено: {}", *id,
                                              update.error().message()));
            // In its place an update that holds only its number, which moves the caller's offset past it.
            if (auto stand_in = json::parse(fmt::format(R"({{"update_id":{}}})", *id)))
                out.push_back(std::move(*stand_in));
        } else {
            log::warn("guestbot",
                      fmt::format("гостевой бот: обновление без номера не читается и пропущено: {}", update.error().message()));
        }
    }
    return out;
}

}  // namespace

std::expected<std::vector<json::Value>, std::string> read_updates(const HttpResponse& resp) {
    auto answer = json::parse(resp.body);
    if (!answer) {
        if (auto one_by_one = read_updates_one_by_one(resp)) return std::move(*one_by_one);
        return std::unexpected(answer.error().message());
    }
    if (!answered_ok(resp.body)) return std::unexpected(refusal(resp));
    for (auto& [key, value] : answer->members)
        if (key == "result" && value.is_array()) return std::move(value.items);
    return std::vector<json::Value>{};
}

TelegramClient telegram_client(std::string token) {
    auto web = http_client(std::chrono::seconds(90));
    if (!web) web = plain_client();
    if (!web) return TelegramClient{std::move(token), std::unexpected(web.error().message())};
    return TelegramClient{std::move(token), std::move(*web)};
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
            last = refusal(*resp);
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
