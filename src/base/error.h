#pragma once
// Failures are values: every operation that can fail returns std::expected<T, SomeModuleError>.
#include <cerrno>
#include <expected>
#include <string>
#include <utility>

// KV_TRY(expr): evaluates an expected; on error returns its error from the enclosing function,
// otherwise yields the value. Keeps the happy path reading straight down.
#define KV_TRY(...)                                                        \
    ({                                                                     \
        auto&& kv_try_result_ = (__VA_ARGS__);                             \
        if (!kv_try_result_) return std::unexpected(std::move(kv_try_result_).error()); \
        std::move(kv_try_result_).value();                                 \
    })

// KV_TRY_VOID(expr): the same for std::expected<void, E>.
#define KV_TRY_VOID(...)                                                   \
    do {                                                                   \
        auto&& kv_try_result_ = (__VA_ARGS__);                             \
        if (!kv_try_result_) return std::unexpected(std::move(kv_try_result_).error()); \
    } while (0)

namespace kv {

// An operating-system failure: the system's own message and its error number.
struct IoError {
    int code = 0;          // errno value; 0 when the failure has no system error number
    std::string text;      // set for failures that are not a plain errno (then message() is this text)

    static IoError from_errno(int err) { return IoError{err, {}}; }
    static IoError last() { return from_errno(errno); }
    static IoError custom(std::string t) { return IoError{0, std::move(t)}; }

    // "No such file or directory (os error 2)", the way the interface shows a failed file operation.
    std::string message() const;
};

// The operating system's message for an error number, without the number: the C library's English text in every
// locale.
std::string os_error_message(int code);

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace kv
