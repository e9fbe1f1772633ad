#pragma once
// What each family of image and video models on the media queue accepts in a request: the start-image member, clip
// lengths and how they are written, resolutions, seed, and how many input images a photo edit may send.
// Pure functions: no files, no state.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kv {

enum class DurationForm { number, text, text_with_s, not_sent };

struct VideoProfile {
    std::vector<std::uint32_t> durations;  // accepted seconds in preference order; empty: any length
    std::string image_field;               // request member carrying the start image
    std::vector<std::string> resolutions;  // spelled as the family spells them; empty: not sent
    DurationForm duration_form = DurationForm::text;
    bool seed = false;

    bool operator==(const VideoProfile&) const = default;
};

// The longest run of ASCII digits at the start, as a number; 0 when there is none or it does not fit 32 bits.
std::uint32_t leading_number(std::string_view text);

// The profile of the first family whose marker the model id contains.
VideoProfile video_profile(std::string_view model);

// The request members for a clip from one start image, with duration and resolution fitted to the family.
json::Json video_request_params(std::string_view model, std::string_view image_url, std::uint32_t duration,
                                std::string_view resolution);

// Adds "seed" (its low 31 bits) when the family takes one.
void fal_params_seed(std::string_view model, json::Json& members, std::uint32_t seed);

// The image members of a photo edit; fails when the model takes one image and more are given.
std::expected<json::Json, std::string> edit_model_check(std::string_view model, std::span<const std::string> images);

}  // namespace kv
