#include "settings/service_url.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace kv {

std::string base_url(const char* env, std::string_view fallback) {
    if (const char* v = std::getenv(env); v && *v) {
        std::string s(v);
        while (s.ends_with('/')) s.pop_back();
        return s;
    }
    return std::string(fallback);
}

std::string anthropic_base_url() { return base_url("KORVANE_ANTHROPIC_URL", "https://api.anthropic.com"); }
std::string openai_base_url() { return base_url("KORVANE_OPENAI_URL", "https://api.openai.com"); }
std::string telegram_base_url() { return base_url("KORVANE_TELEGRAM_URL", "https://api.telegram.org"); }
std::string elevenlabs_base_url() { return base_url("KORVANE_ELEVENLABS_URL", "https://api.elevenlabs.io"); }
std::string google_auth_base_url() { return base_url("KORVANE_GOOGLE_AUTH_URL", "https://accounts.google.com"); }
std::string google_token_base_url() { return base_url("KORVANE_GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com"); }
std::string google_api_base_url() { return base_url("KORVANE_GOOGLE_API_URL", "https://www.googleapis.com"); }

std::uint16_t google_login_port() {
    const char* v = std::getenv("KORVANE_GOOGLE_LOGIN_PORT");
    unsigned port = 0;
    if (!v || std::from_chars(v, v + std::strlen(v), port).ptr != v + std::strlen(v) || port == 0 || port > 65535)
        return 19180;
    return static_cast<std::uint16_t>(port);
}

}  // namespace kv
