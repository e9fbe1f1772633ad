#include "base/error.h"

#include <cstring>
#include <fmt/format.h>

namespace kv {

std::string os_error_message(int code) {
    // The C library's English description, whatever the process's locale: a window sets the locale from LANG, and
    // strerror would then answer in the user's language, which no later step can tell apart by its words.
    if (const char* msg = strerrordesc_np(code)) return msg;
    return fmt::format("Unknown error {}", code);
}

std::string IoError::message() const {
    if (code == 0) return text;
    return fmt::format("{} (os error {})", os_error_message(code), code);
}

}  // namespace kv
