#pragma once
// What every Telegram Bot API caller shares: the method address built from the bot token, and a send whose
// failure text never holds the token or the address (the token is a secret and sits in the address's path).
#include <expected>
#include <string>
#include <string_view>

#include "settings/http_client.h"

namespace kv {

// The bot token as one path segment: every byte outside A–Z, a–z, 0–9, ":", "_" and "-" percent-encoded, so a
// token can never change the request's path or query (a real token comes out unchanged).
std::string telegram_token_segment(std::string_view token);

// <base>/bot<token segment>/<method>
std::string telegram_method_url(std::string_view base, std::string_view token, std::string_view method);

// The text with the token, as given and as a path segment, replaced by "…".
std::string without_token(std::string text, std::string_view token);

// Sends the request to the method's address (the request's url is set here). A failure is the transport's text
// with the token taken out.
std::expected<HttpResponse, std::string> telegram_send(const HttpClient& client, std::string_view base,
                                                       std::string_view token, std::string_view method,
                                                       HttpRequest request);

}  // namespace kv
