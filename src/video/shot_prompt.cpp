#include "video/shot_prompt.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kv {

namespace {

// The empty lines dropped, the rest joined by ". ". Fields are trimmed as they go in, lines are not: "Scene: "
// of a blank action stays as it is.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        if (!out.empty()) out += ". ";
        out += line;
    }
    return out;
}

const Character* card_for(const std::vector<Character>& cards, std::string_view name) {
    for (const Character& c : cards)
        if (same_hero_name(c.name, name)) return &c;
    return nullptr;
}

}  // namespace

std::vector<Character> world_cast_list(const std::vector<Character>& heroes, const std::vector<Character>& cards) {
    std::vector<Character> out;
    out.reserve(heroes.size());
    for (const Character& h : heroes) {
        const Character* card = card_for(cards, h.name);
        out.push_back(card ? *card : h);
    }
    return out;
}

Script cast_in_world(const Script& script, const std::vector<Character>& cards) {
    Script out = script;
    if (out.character)
        if (const Character* card = card_for(cards, out.character->name)) out.character = *card;
    out.characters = world_cast_list(script.characters, cards);
    return out;
}

Script style_from_world(const Script& script, const Style& world_style) {
    Script out = script;
    auto take = [](std::string& field, const std::string& world) {
        if (!text::is_blank(world)) field = text::trim(world);
    };
    take(out.style.look, world_style.look);
    take(out.style.palette, world_style.palette);
    take(out.style.camera, world_style.camera);
    take(out.style.avoid, world_style.avoid);
    return out;
}

std::string shot_frame_prompt(const Script& script, std::size_t index) {
    if (index >= script.shots.size()) return {};
    const Shot& shot = script.shots[index];
    std::vector<std::string> lines;
    auto heroes = shot_heroes(script, index);
    if (!heroes.empty()) {
        std::string names;
        for (const Character* h : heroes) {
            if (!names.empty()) names += ", ";
            names += text::trim(h->name);
        }
        lines.push_back(fmt::format(
            "The characters shown in the reference images ({}) are in this scene, keeping their exact faces, hair, "
            "skin and clothing",
            names));
    }
    // Never empty, so a blank action still leaves "Scene:" in the prompt.
    lines.push_back(fmt::format("Scene: {}", text::trim(shot.action)));
    lines.push_back(text::trim(shot.eyeline));
    lines.push_back(text::trim(shot.shot_size));
    if (!text::is_blank(shot.continuity)) lines.push_back(fmt::format("Location and time: {}", text::trim(shot.continuity)));
    lines.push_back(text::trim(shot.light));
    lines.push_back(text::trim(script.style.palette));
    lines.push_back(text::trim(script.style.look));
    lines.push_back(text::trim(script.style.camera));
    lines.push_back("A single still frame of a film, vertical 9:16");
    return join_lines(lines);
}

std::string shot_motion_prompt(const Script& script, std::size_t index) {
    if (index >= script.shots.size()) return {};
    const Shot& shot = script.shots[index];
    return join_lines({text::trim(shot.action), text::trim(shot.eyeline),
                       text::trim(text::is_blank(shot.camera) ? script.style.camera : shot.camera),
                       "natural motion, the scene stays as shown"});
}

}  // namespace kv
