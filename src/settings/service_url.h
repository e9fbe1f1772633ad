#pragma once
// Where the cloud services are reached: each one's base address can be redirected by an environment variable
// (tests point them at loopback fakes); unset or empty, the real service is used.
#include <cstdint>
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
// KORVANE_ELEVENLABS_URL, else https://api.elevenlabs.io (text to speech for the voice of clips).
std::string elevenlabs_base_url();
// KORVANE_GOOGLE_AUTH_URL, else https://accounts.google.com (the consent page).
std::string google_auth_base_url();
// KORVANE_GOOGLE_TOKEN_URL, else https://oauth2.googleapis.com (the token endpoint is "/token" on it).
std::string google_token_base_url();
// KORVANE_GOOGLE_API_URL, else https://www.googleapis.com (the Calendar API).
std::string google_api_base_url();
// KORVANE_GOOGLE_LOGIN_PORT when it is a port number 1-65535, else 19180 (the sign-in's loopback redirect).
std::uint16_t google_login_port();

}  // namespace kv
