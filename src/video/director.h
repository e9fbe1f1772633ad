#pragma once
// The question a video job puts to the brain, and the script read back out of its free-text answer.
#include <optional>
#include <string>
#include <string_view>

#include "video/records.h"
#include "video/script.h"

namespace kv {

// The director's instructions with the topic, the world and the wished length; no line feed at the end.
std::string director_prompt(const DirectorBrief& brief);

// The script inside an answer: text around the JSON is ignored and an answer cut off mid-way is closed after its
// last complete shot. None when nothing with at least one shot reads.
std::optional<Script> parse_script_answer(std::string_view answer);

}  // namespace kv
