#pragma once
// The English texts the image and video models get for one shot, and the script brought in line with its world
// (the world's cards for its heroes, the world's look for its style) before it is shot. Pure; nothing fails.
#include <cstddef>
#include <string>
#include <vector>

#include "video/script.h"

namespace kv {

// Each hero replaced, name included, by the first card (in the cards' order) whose name matches by
// same_hero_name; a hero without a card stays as written, in its place.
std::vector<Character> world_cast_list(const std::vector<Character>& heroes, const std::vector<Character>& cards);
// The main hero and the heroes taken from the world's cards; everything else as written.
Script cast_in_world(const Script& script, const std::vector<Character>& cards);
// Each style field the world's, trimmed, where that is not blank; the script's as written otherwise.
Script style_from_world(const Script& script, const Style& world_style);

// The still-frame prompt of shot `index`; empty past the last shot. Always ends "vertical 9:16" whatever the
// aspect, with no full stop.
std::string shot_frame_prompt(const Script& script, std::size_t index);
// The motion prompt of shot `index`; empty past the last shot.
std::string shot_motion_prompt(const Script& script, std::size_t index);

}  // namespace kv
