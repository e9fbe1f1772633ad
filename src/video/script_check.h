#pragma once
// The rules of the craft a script is held to: `check_script` gates a shoot before anything is paid for,
// `check_shot` only annotates the finished clip. Both return short Russian problems, in order; empty passes.
#include <string>
#include <vector>

#include "video/script.h"

namespace kv {

// `world_names`: the world's character names; empty outside a world, and then the world rules are skipped.
std::vector<std::string> check_script(const Script& s, const std::vector<std::string>& world_names);
std::vector<std::string> check_shot(const Script& s);

// The sample whose texts count as placeholders when a script repeats them.
Script sample_script();

}  // namespace kv
