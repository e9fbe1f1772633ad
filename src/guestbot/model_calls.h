#pragma once
// The guest bot's text and vision calls: Anthropic first, OpenAI when Anthropic has no key or fails, with the
// owner's own keys read on every call; every answered call is written to the spend journal.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace kv {
class HttpClient;
}

namespace kv::guestbot {

// The answer (trimmed, never empty) or one error text. Error texts never hold a key.
using CallResult = std::expected<std::string, std::string>;

inline constexpr std::string_view kAnthropicModel = "claude-sonnet-5";
// The role whose model the OpenAI calls use.
inline constexpr std::string_view kTextModelRole = "текст.правка";

// The error of text_call when neither ANTHROPIC_API_KEY nor OPENAI_API_KEY is set.
inline constexpr std::string_view kNoTextKey = "не задан ни один ключ для правки текста";

CallResult text_call(std::string_view system, std::string_view text);
// Each picture is the bytes of one image, sent in the given order.
CallResult vision_call(std::string_view instruction, std::string_view text, std::span<const std::string> pictures);

// One request each; `content` is a string for a text call, an array of blocks for a vision call.
CallResult anthropic_messages(const HttpClient& client, const std::string& key, std::string_view system,
                              const json::Json& content);
CallResult openai_chat(const HttpClient& client, const std::string& key, std::string_view system,
                       const json::Json& content);

// The picture as standard base64 and the MIME type its first bytes tell (image/jpeg when they tell nothing).
std::pair<std::string, std::string> sniff_image_mime(std::string_view picture);

// The estimated price in US dollars: four characters a token, 1600 tokens a picture, $3 per million in and $15
// per million out; the system text is not counted.
double call_price(std::size_t pictures, std::size_t text_chars, std::size_t answer_chars);

}  // namespace kv::guestbot
