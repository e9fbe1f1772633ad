#pragma once
// The work of the world commands: the world as the interface draws it, and the changes the worlds screen asks
// for. Every answer is a value or the one error text the interface shows unchanged. The worlds folder is
// <state>/миры, looked up afresh by each call.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "video/records.h"
#include "worlds/store.h"

namespace kv {

struct CastMember {
    std::string name;
    std::string appearance;
    std::string wardrobe;
    std::optional<std::string> portrait;  // a data URL of the thumbnail, or a saved http link
    std::string portrait_file;            // where the portrait is looked up: a photo put there by hand counts too
};

struct WorldView {
    std::string name;
    std::string about;
    std::string lore;
    std::vector<CastMember> cast;
    std::vector<Event> events;  // all of them, oldest first
    std::string folder;
};
json::Json to_json(const WorldView& v);
// The view as its answer's compact JSON, written straight to text: `world_view_size` gives the bytes before
// `world_view_text` spends them (the same as to_json's, escapes included); text not UTF-8 is json::kInvalidUtf8.
std::size_t world_view_size(const WorldView& v);
std::expected<std::string, std::string> world_view_text(const WorldView& v);

// The most a view carries of its world's files (lore, log, cards, thumbnails), counted as it reads them: each
// file has a bound of its own, the cast has no count.
inline constexpr std::size_t kViewLimit = 24u << 20;
inline constexpr std::string_view kViewTooLarge =
    "мир слишком велик для показа: его лор, события и герои вместе тяжелее 24 МБ — уберите лишнее из папки мира";

// <state>/миры
std::filesystem::path worlds_dir();

// How long one thumbnail may take ffmpeg.
inline std::chrono::milliseconds thumbnail_limit{30'000};

std::vector<std::string> world_names();
std::expected<WorldView, std::string> load_world(std::string_view name);
// Makes the world of the trimmed name with a non-blank about; a world already there (by its folder) is refused,
// untouched. Answers world_names.
std::expected<std::vector<std::string>, std::string> world_create(std::string_view name, std::string_view about);
std::expected<WorldView, std::string> world_add_lore(std::string_view name, std::string_view text);
std::expected<WorldView, std::string> world_add_character(std::string_view world, std::string_view name,
                                                          std::string_view appearance, std::string_view wardrobe);
// The photograph is checked (readable, not empty, at most 10 MiB, a JPEG, PNG or WebP by its first bytes) before the world is opened.
std::expected<WorldView, std::string> world_set_portrait(std::string_view world, std::string_view character,
                                                         const std::filesystem::path& path);
std::expected<WorldView, std::string> world_forget_character(std::string_view world, std::string_view character);

// The clip brief of a scheduled video job: its prompt as the topic, the world's text block when the job names a
// world that opens (else none, silently), 30 seconds, 5 to 8 shots, no advert. Never fails.
DirectorBrief world_brief(std::string_view prompt, const std::optional<std::string>& world);

}  // namespace kv
