#pragma once
// The clip script as the brain writes it: title, idea, style, heroes, advert and shots. It is stored as
// сценарий.json and its bytes decide whether a stored shoot resumes, so the writer must stay byte-stable.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "video/records.h"

namespace kv {

// The role of a shot in the story.
enum class Beat { Hook, Build, Turn, Payoff, Ad };
// "hook", "build", "turn", "payoff", "ad".
std::string_view beat_name(Beat b);

struct Shot {
    Beat beat = Beat::Hook;
    std::string action;  // English, with a verb
    std::string camera;
    std::string shot_size;  // free text
    std::string light;
    std::string caption;  // the on-screen caption, Russian
    std::uint32_t seconds = 3;
    std::string continuity;
    std::vector<std::string> who;  // hero names as written in the script
    std::string end;
    std::string eyeline;

    static json::Result<Shot> decode(const json::Value& v);
    bool operator==(const Shot&) const = default;
};
json::Json to_json(const Shot& s);

struct Script {
    std::string title;
    std::string logline;
    Style style = default_style();
    std::optional<Character> character;
    std::vector<Character> characters;
    std::optional<Ad> ad;
    std::vector<Shot> shots;
    std::string aspect = "9:16";

    static json::Result<Script> decode(const json::Value& v);
    // One JSON value, nested at most 127 levels, then only white space.
    static json::Result<Script> from_json(std::string_view text);
    // The pretty form stored as сценарий.json. Fails only on texts that are not UTF-8.
    json::Result<std::string> to_json() const;
    bool operator==(const Script&) const = default;
};
json::Json to_json(const Script& s);

// The main hero, then the others whose names differ byte for byte from those already taken.
std::vector<const Character*> script_heroes(const Script& s);
// Names match when, trimmed, they have the same bytes but for the case of ASCII letters.
bool same_hero_name(std::string_view a, std::string_view b);
// The first hero whose name matches, or nullptr.
const Character* find_character(const std::vector<const Character*>& heroes, std::string_view name);
// The heroes seen in shot `index` (0-based): those `who` names, or the only hero when `who` is empty.
std::vector<const Character*> shot_heroes(const Script& s, std::size_t index);

}  // namespace kv
