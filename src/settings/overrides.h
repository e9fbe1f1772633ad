#pragma once
// The user's overrides of built-in values (model choices, prompt texts): one small JSON file per kind, holding one
// object member that maps a key to the user's text. Shared reading and rewriting rules for both files.
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kv {

// Key to stored text, ordered by the bytes of the key.
using Overrides = std::map<std::string, std::string>;

// Reads the map held under `member` of the file. A missing member is an empty map; a missing file, text that is not
// UTF-8, a leading byte-order mark (hand-edited files are taken literally), a malformed object, a non-text value
// or the member given twice fail. A key repeated inside the map keeps its last value.
std::expected<Overrides, std::string> read_overrides(const std::filesystem::path& file, std::string_view member);

// The same, with every failure read as "no overrides".
Overrides load_overrides(const std::filesystem::path& file, std::string_view member);

// Serialises {member: map} in the indented form.
json::Result<std::string> overrides_to_text(const Overrides& map, std::string_view member);

// Stores `value` trimmed under `key`, or removes the key when the value is blank, and rewrites the whole file.
// `lock` serialises the read-change-write of one file within the process. A file that exists but cannot be read is
// copied to "<file>.unreadable" first, so the user's other overrides are never silently dropped; the new file
// replaces the old one in a single rename.
std::expected<void, std::string> change_override(const std::filesystem::path& file, std::string_view member,
                                                 std::string_view key, std::string_view value, std::mutex& lock);

}  // namespace kv
