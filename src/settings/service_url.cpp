#include "settings/service_url.h"

#include <cstdlib>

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

}  // namespace kv
