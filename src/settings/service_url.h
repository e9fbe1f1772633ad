#pragma once
// Where the cloud services are reached: each one's base address can be redirected by an environment variable
// (tests point them at loopback fakes); unset or empty, the real service is used.
#include <string>
#include <string_view>

namespace kv {

// The variable's value without trailing slashes, or `fallback` when it is unset or empty.
std::string base_url(const char* env, std::string_view fallback);

// KORVANE_ANTHROPIC_URL, else https://api.anthropic.com.
std::string anthropic_base_url();
// KORVANE_OPENAI_URL, else https://api.openai.com.
std::string openai_base_url();
// KORVANE_TELEGRAM_URL, else https://api.telegram.org (the Bot API).
std::string telegram_base_url();

}  // namespace kv
