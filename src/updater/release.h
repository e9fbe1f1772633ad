#pragma once
// The release description (latest.json) of an update channel, read strictly, and its publication date.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/semver.h"

namespace kv::updater {

// The target this build installs: the entry of `platforms` it takes.
inline constexpr std::string_view kTarget = "linux-x86_64";

struct Release {
    SemVer version;
    std::string version_text;           // as the description writes it
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // as written, RFC 3339
    std::string url;                    // of this target's file
    std::string signature;              // base64 of its minisign signature file
};

// The description for `target`: `platforms[target]` when the description has `platforms`, else the
// top-level `url` and `signature`. The error says what is wrong (for the log; the updater's own text is
// the same for every unreadable description).
std::expected<Release, std::string> read_release(std::string_view text, std::string_view target = kTarget);

// An RFC 3339 date and time written as "2025-03-01 12:00:00.0 +00:00:00": the hour without a leading zero,
// the fraction without trailing zeros (at least one digit), and the text's own offset with seconds.
std::expected<std::string, std::string> format_release_date(std::string_view rfc3339);

}  // namespace kv::updater
