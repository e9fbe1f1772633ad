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
    enum class Kind { NotFound, Io, BadSettings };
    Kind kind = Kind::Io;
    std::string text;  // NotFound: the name asked for; Io: the system's message; BadSettings: the reader's message

    static WorldError not_found(std::string name) { return {Kind::NotFound, std::move(name)}; }
    static WorldError io(const IoError& e) { return {Kind::Io, e.message()}; }
    static WorldError bad_settings(std::string why) { return {Kind::BadSettings, std::move(why)}; }

    std::string message() const;
    bool operator==(const WorldError&) const = default;
};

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
std::expected<void, WorldError> append_lore(const World& w, std::string_view text);

// The readable cards, sorted by name.
std::vector<Character> world_characters(const World& w);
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
std::string image_mime(const std::filesystem::path& p);

std::expected<void, WorldError> append_event(const World& w, const Event& e);
// The readable events, oldest first.
std::vector<Event> read_events(const World& w);

// The world's style when it differs from default_style in any field, else four empty texts.
Style style_override(const World& w);
// The text block about the world that goes in front of prompts.
std::string world_context(const World& w);

}  // namespace kv
