#pragma once
// The release version a build carries inside its own executable. The signature covers the file, not the release
// description, so the version the file itself carries is what tells an older signed build served as newer.
#include <expected>
#include <string>
#include <string_view>

// The text the build places in the executable: this prefix, the version, then the literal's NUL.
#define KV_RELEASE_MARKER_PREFIX "\x7f" "korvane-release-version:"
#define KV_RELEASE_MARKER(version) KV_RELEASE_MARKER_PREFIX version

namespace kv::updater {

// The version text the file's marker names; fails when it has no marker, or markers naming different versions.
std::expected<std::string, std::string> carried_version(std::string_view file);

// Refuses, with the text the interface shows, a file whose carried version is not the offered one or not higher
// than the running one.
std::expected<void, std::string> check_carried_version(std::string_view file, std::string_view offered,
                                                       std::string_view running);

}  // namespace kv::updater
