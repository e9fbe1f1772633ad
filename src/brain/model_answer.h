#pragma once
// The reply text in the answers of the two language-model APIs called directly with the owner's keys, and the
// estimate their calls are journalled at.
#include <cstddef>
#include <string>

#include "base/json.h"

namespace kv {

// The "text" of the first content block whose type is "text" (later blocks are not consulted); "" when there is
// none or it is not a string.
std::string anthropic_reply(const json::Value& answer);
// choices[0].message.content; "" when absent or not a string.
std::string openai_reply(const json::Value& answer);

// US dollars for this many input and output characters: four characters a token, $3 per million tokens in and
// $15 per million out. `extra_input_tokens` counts what is not text, such as pictures.
double model_call_price(std::size_t input_chars, std::size_t output_chars, double extra_input_tokens = 0);

}  // namespace kv
