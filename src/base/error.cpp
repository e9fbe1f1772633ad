#include "base/error.h"

#include <cstring>
#include <fmt/format.h>

namespace kv {

std::string os_error_message(int code) {
    char buf[256];
    // GNU strerror_r returns the message pointer, which may or may not be buf.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return msg;
}

std::string IoError::message() const {
    if (code == 0) return text;
    return fmt::format("{} (os error {})", os_error_message(code), code);
}

}  // namespace kv
