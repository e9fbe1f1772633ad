#include "settings/overrides.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "settings/state.h"

namespace kv {

namespace {

json::Result<Overrides> decode_map(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(v.invalid_type("a map"));
    Overrides out;
    for (const auto& [key, item] : v.members) {
        if (!item.is_string()) return std::unexpected(item.invalid_type("a string"));
        out.insert_or_assign(key, item.string);  // a repeated key keeps its last value
    }
    return out;
}

}  // namespace

std::expected<Overrides, std::string> read_overrides(const std::filesystem::path& file, std::string_view member) {
    auto bytes = files::read(file);
    if (!bytes) return std::unexpected(bytes.error().message());
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    // No byte-order mark is skipped: parse refuses one, so a file an editor marked counts as unreadable.
    auto value = json::parse(*bytes);
    if (!value) return std::unexpected(value.error().message());
    Overrides map;
    json::Fields fields(*value, "struct Saved");
    fields.custom(member, false, [&map](const json::Value& v) -> json::Result<void> {
        auto decoded = decode_map(v);
        if (!decoded) return std::unexpected(decoded.error());
        map = std::move(*decoded);
        return {};
    });
    if (auto r = fields.finish(); !r) return std::unexpected(r.error().message());
    return map;
}

Overrides load_overrides(const std::filesystem::path& file, std::string_view member) {
    auto map = read_overrides(file, member);
    return map ? std::move(*map) : Overrides{};
}

json::Result<std::string> overrides_to_text(const Overrides& map, std::string_view member) {
    json::Json inner = json::Json::object();
    for (const auto& [key, value] : map) inner[key] = value;
    json::Json saved = json::Json::object();
    saved[std::string(member)] = std::move(inner);
    return json::to_pretty(saved);
}

std::expected<void, std::string> change_override(const std::filesystem::path& file, std::string_view member,
                                                 std::string_view key, std::string_view value, std::mutex& lock) {
    std::lock_guard guard(lock);
    auto read = read_overrides(file, member);
    Overrides map;
    if (read) {
        map = std::move(*read);
    } else if (files::exists_no_follow(file)) {
        // Keep what the user had before the rewrite drops it; without that copy the change is not made.
        if (auto r = files::copy_aside(file, ".unreadable"); !r)
            return std::unexpected(
                fmt::format("не удалось сохранить копию нечитаемого файла {}: {}", file.string(), r.error().message()));
    }
    std::string trimmed = text::trim(value);
    if (trimmed.empty())
        map.erase(std::string(key));
    else
        map.insert_or_assign(std::string(key), std::move(trimmed));

    if (auto r = create_parent_dirs(file); !r) return std::unexpected(r.error().message());
    auto bytes = overrides_to_text(map, member);
    if (!bytes) return std::unexpected(bytes.error().message());
    if (auto r = files::write_atomic(file, *bytes); !r) return std::unexpected(r.error().message());
    return {};
}

}  // namespace kv
