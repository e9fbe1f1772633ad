#pragma once
// boot.json: which build started last and how many of its starts in a row were never confirmed healthy.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace kv {

struct BootState {
    std::string version;
    std::uint32_t consecutive_failures = 0;
    std::optional<std::string> previous_version;
    std::optional<std::string> last_error;

    bool operator==(const BootState&) const = default;

    // Never fails: a missing or damaged file gives the default record.
    static BootState load(const std::filesystem::path& file);
    // Writes the whole record before returning; failures are swallowed (a boot record that cannot be written
    // simply never shows a crash loop).
    static void save(const std::filesystem::path& file, const BootState& state);

    static json::Result<BootState> decode(const json::Value& v);
};

// The record shared by the start-up code, the disarm timer and the exit handler.
struct BootGuard {
    std::filesystem::path path;
    BootState state;
    std::mutex mutex;  // guards `state`; held around every disarm

    // Confirms a healthy run: clears the counter and the last error and saves, only when there is something to
    // clear. The caller holds `mutex`.
    void disarm();
};

}  // namespace kv
