#include "guestbot/model_calls.h"

#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "brain/model_answer.h"
#include "brain/spend_journal.h"
#include "settings/http_client.h"
#include "settings/http_status.h"
#include "settings/json_request.h"
#include "settings/models.h"
#include "settings/secrets.h"
#include "settings/service_url.h"
#include "fal/fal.h"

namespace kv::guestbot {

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(180);

using Picture = std::pair<std::string, std::string>;  // base64, MIME type

// The body is read before the status is looked at: a body that is not JSON is the error even under an error
// status, and an error status shows the whole body compactly.
std::expected<json::Value, std::string> post(const HttpClient& client, std::string url, HttpHeaders headers,
                                             const json::Json& body, std::string_view provider) {
    auto request = json_post(std::move(url), std::move(headers), body);
    if (!request) return std::unexpected(request.error());
    auto response = client.send(*request);
    if (!response) return std::unexpected(response.error().message());
    auto parsed = json::parse(response->body);
    if (!parsed) return std::unexpected(parsed.error().message());
    if (response->status < 200 || response->status > 299) {
        auto compact = json::to_compact(json::to_json(*parsed));
        return std::unexpected(fmt::format("{} {}: {}", provider, status_text(response->status),
                                           compact ? *compact : std::string()));
    }
    return std::move(*parsed);
}

// A provider counts as configured when the store gives a value; a failure of the store skips it.
std::optional<std::string> key_of(const char* name) { return secret_get(name); }

struct Contents {
    json::Json anthropic;
    json::Json openai;
};

struct Journal {
    SpendSource source;
    std::string_view note;
    std::size_t pictures;
};

// Anthropic, then OpenAI; the answer of the first that answers, else all errors joined with "; ".
CallResult ask_providers(std::string_view system, std::string_view text, const Contents& contents,
                         const Journal& journal, std::string_view no_key_error) {
    auto client = http_client(kCallTimeout);
    if (!client) return std::unexpected(client.error().message());
    std::vector<std::string> errors;
    auto record = [&](std::string_view provider, std::string_view model, const std::string& answer) {
        SpendJournal::record(journal.source, provider, model,
                             call_price(journal.pictures, text::char_count(text), text::char_count(answer)),
                             journal.note);
    };
    if (auto key = key_of("ANTHROPIC_API_KEY")) {
        auto answer = anthropic_messages(*client, *key, system, contents.anthropic);
        if (answer) {
            record("anthropic", kAnthropicModel, *answer);
            return answer;
        }
        errors.push_back(std::move(answer.error()));
    }
    if (auto key = key_of("OPENAI_API_KEY")) {
        auto answer = openai_chat(*client, *key, system, contents.openai);
        if (answer) {
            record("openai", model_for_role(kTextModelRole), *answer);
            return answer;
        }
        errors.push_back(std::move(answer.error()));
    }
    if (errors.empty()) return std::unexpected(std::string(no_key_error));
    std::string joined;
    for (const std::string& e : errors) joined += (joined.empty() ? "" : "; ") + e;
    return std::unexpected(std::move(joined));
}

}  // namespace

double call_price(std::size_t pictures, std::size_t text_chars, std::size_t answer_chars) {
    return model_call_price(text_chars, answer_chars, static_cast<double>(pictures) * 1600.0);
}

std::pair<std::string, std::string> sniff_image_mime(std::string_view picture) {
    std::string_view mime = "image/jpeg";
    if (picture.starts_with("\x89PNG")) mime = "image/png";
    else if (picture.starts_with("GIF8")) mime = "image/gif";
    else if (picture.size() >= 12 && picture.starts_with("RIFF") && picture.substr(8, 4) == "WEBP") mime = "image/webp";
    return {base64_encode(picture), std::string(mime)};
}

CallResult anthropic_messages(const HttpClient& client, const std::string& key, std::string_view system,
                              const json::Json& content) {
    json::Json body = json::Json::object();
    body["model"] = kAnthropicModel;
    body["max_tokens"] = 4000;
    body["system"] = system;
    body["messages"] = json::Json::array({{{"role", "user"}, {"content", content}}});
    auto answer = post(client, anthropic_base_url() + "/v1/messages",
                       {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}}, body, "anthropic");
    if (!answer) return std::unexpected(answer.error());
    // Only the first text block counts; later ones are not consulted.
    if (std::string reply = text::trim(anthropic_reply(*answer)); !reply.empty()) return reply;
    return std::unexpected(std::string("anthropic вернул пустой ответ"));
}

CallResult openai_chat(const HttpClient& client, const std::string& key, std::string_view system,
                       const json::Json& content) {
    json::Json body = json::Json::object();
    body["model"] = model_for_role(kTextModelRole);
    body["messages"] = json::Json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", content}}});
    auto answer = post(client, openai_base_url() + "/v1/chat/completions", {{"Authorization", "Bearer " + key}}, body,
                       "openai");
    if (!answer) return std::unexpected(answer.error());
    if (std::string reply = text::trim(openai_reply(*answer)); !reply.empty()) return reply;
    return std::unexpected(std::string("openai вернул пустой ответ"));
}

CallResult text_call(std::string_view system, std::string_view text) {
    if (text::is_blank(text)) return std::unexpected(std::string("текст пустой"));
    json::Json content = std::string(text);
    return ask_providers(system, text, {content, content}, {SpendSource::text, "работа с текстом", 0},
                         kNoTextKey);
}

CallResult vision_call(std::string_view instruction, std::string_view text, std::span<const std::string> pictures) {
    if (pictures.empty()) return std::unexpected(std::string("картинок нет — смотреть нечего"));
    std::vector<Picture> encoded;
    encoded.reserve(pictures.size());
    for (const std::string& p : pictures) encoded.push_back(sniff_image_mime(p));

    json::Json anthropic = json::Json::array();
    for (const auto& [data, mime] : encoded)
        anthropic.push_back({{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", mime}, {"data", data}}}});
    anthropic.push_back({{"type", "text"}, {"text", text}});

    json::Json openai = json::Json::array();
    openai.push_back({{"type", "text"}, {"text", text}});
    for (const auto& [data, mime] : encoded)
        openai.push_back({{"type", "image_url"}, {"image_url", {{"url", fmt::format("data:{};base64,{}", mime, data)}}}});

    return ask_providers(instruction, text, {std::move(anthropic), std::move(openai)},
                         {SpendSource::footage, "разбор образца", pictures.size()},
                         "не задан ни один ключ для модели со зрением");
}

}  // namespace kv::guestbot
