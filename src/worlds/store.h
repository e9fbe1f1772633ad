#pragma once
// Story worlds as folders of the worlds folder (<state>/миры): settings (мир.json), lore (лор.md), character cards
// with their portraits and sheets (персонажи), and the event log (события.jsonl). Free functions over the files;
// nothing is kept between calls. Readers for display never fail: what cannot be read counts as absent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "video/records.h"

namespace kv {

struct WorldError {
    enum class Kind { NotFound, Io, BadSettings, TooLarge };
    Kind kind = Kind::Io;
    // NotFound: the name asked for; Io: the system's message; BadSettings: the reader's message; TooLarge: the
    // whole text, which names the file and its role, never what it holds
    std::string text;

    static WorldError not_found(std::string name) { return {Kind::NotFound, std::move(name)}; }
    static WorldError io(const IoError& e) { return {Kind::Io, e.message()}; }
    static WorldError bad_settings(std::string why) { return {Kind::BadSettings, std::move(why)}; }
    // A file of the world (`file`, beneath its folder) past the bound its role has.
    static WorldError too_large(std::string_view role, const std::filesystem::path& file, std::uint64_t limit);

    std::string message() const;
    bool operator==(const WorldError&) const = default;
};

// How much each of a world's files may hold when it is read. The agent and the user write these files, so one
// grown huge is refused (read no further than its bound) instead of taking the program's memory and the answer
// with it. Texts are bounded far above what a prompt or the screen can use; a picture as a photo is taken in.
inline constexpr std::uint64_t kSettingsLimit = 256u << 10;  // мир.json: a name, an about and four style lines
inline constexpr std::uint64_t kLoreLimit = 8u << 20;        // лор.md: some four million letters
inline constexpr std::uint64_t kEventsLimit = 8u << 20;      // события.jsonl: tens of thousands of events
inline constexpr std::uint64_t kCardLimit = 256u << 10;      // a card: a name, an appearance and a wardrobe
inline constexpr std::uint64_t kPictureLimit = 10u << 20;    // a portrait or sheet, as world_set_portrait takes one
inline constexpr std::uint64_t kThumbnailLimit = 1u << 20;   // ffmpeg's 160-pixel JPEG is some kilobytes
inline constexpr std::uint64_t kLinkLimit = 64u << 10;       // a saved address

// мир.json. A missing style reads as default_style; a new world is written with an empty one.
struct Settings {
    std::string name;
    std::string about;
    Style style;

    static json::Result<Settings> decode(const json::Value& v);
    bool operator==(const Settings&) const = default;
};
json::Json to_json(const Settings& s);

// One line of события.jsonl.
struct Event {
    std::int64_t at = 0;
    std::string title;
    std::string what;
    std::vector<std::string> who;

    static json::Result<Event> decode(const json::Value& v);
    bool operator==(const Event&) const = default;
};
json::Json to_json(const Event& e);

// An opened world; not refreshed when its files change.
struct World {
    std::filesystem::path folder;
    Settings settings;
};

// The folder and file name of a world or character: safe_file_name with "мир". Byte-exact: on Linux names that
// differ only in letter case are different worlds and different cards.
std::string world_slug(std::string_view name);

std::expected<World, WorldError> open_world(const std::filesystem::path& worlds, std::string_view name);
// Opens the world, or makes it (персонажи and a fresh мир.json with an empty style) when it has no мир.json.
std::expected<World, WorldError> create_world(const std::filesystem::path& worlds, std::string_view name);
// Rewrites мир.json whole (never torn).
IoResult<void> write_settings(const std::filesystem::path& world_folder, const Settings& s);
// The stored names, sorted by their bytes.
std::vector<std::string> list_worlds(const std::filesystem::path& worlds);

std::string read_lore(const World& w);
// The same for the world's view: a lore past kLoreLimit is an error naming it rather than absent.
std::expected<std::string, WorldError> read_lore_checked(const World& w);
// A lore past kLoreLimit, or one the text would take past it, is refused and left as it is.
std::expected<void, WorldError> append_lore(const World& w, std::string_view text);

// The readable cards, sorted by name.
std::vector<Character> world_characters(const World& w);
// The same for the world's view: a card past kCardLimit is an error naming it rather than skipped.
std::expected<std::vector<Character>, WorldError> world_characters_checked(const World& w);
// Writes the card; a different card already under that name first goes to персонажи/старое/<Unix seconds>.
std::expected<void, WorldError> add_character(const World& w, const Character& c);
// Sets the old portrait, sheet and their links aside, then stores the bytes as the portrait.
std::expected<void, WorldError> set_portrait(const World& w, std::string_view name, std::string_view bytes);
std::expected<void, WorldError> forget_character(const World& w, std::string_view name);
// Moves the character's portrait, sheet, their links and (whole) the card into персонажи/старое/<Unix seconds>;
// a folder that already holds one of those names is never overwritten: the move goes to <seconds>-2, -3, ….
std::expected<void, WorldError> retire_character_files(const World& w, std::string_view name, bool whole);

struct ImagePaths {
    std::filesystem::path image;
    std::filesystem::path link;
};
ImagePaths portrait_paths(const World& w, std::string_view name);
ImagePaths sheet_paths(const World& w, std::string_view name);
// What a model is given for the portrait or sheet: the saved link, else a data URL of the file; none without.
std::optional<std::string> portrait_url(const World& w, std::string_view name);
std::optional<std::string> sheet_url(const World& w, std::string_view name);

// A 160-pixel-wide JPEG of the portrait as a data URL, made by ffmpeg (at most `limit`) only when the portrait is
// newer than the kept one; without a portrait, a saved http link; else none.
std::optional<std::string> character_thumbnail(const World& w, std::string_view name,
                                               std::chrono::milliseconds limit = std::chrono::seconds(30));
// The same for the world's view: a portrait past kPictureLimit (never handed to ffmpeg), a thumbnail past
// kThumbnailLimit or a link past kLinkLimit is an error naming it.
std::expected<std::optional<std::string>, WorldError> character_thumbnail_checked(
    const World& w, std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(30));
std::string image_mime(const std::filesystem::path& p);

std::expected<void, WorldError> append_event(const World& w, const Event& e);
// The readable events, oldest first.
std::vector<Event> read_events(const World& w);
// The same for the world's view: a log past kEventsLimit is an error naming it rather than empty.
std::expected<std::vector<Event>, WorldError> read_events_checked(const World& w);

// The world's style when it differs from default_style in any field, else four empty texts.
Style style_override(const World& w);
// The text block about the world that goes in front of prompts.
std::string world_context(const World& w);

}  // namespace kv
