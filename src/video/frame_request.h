#pragma once
// Reference frames: the still picture each shot is animated from. One call makes a batch of variants of one
// shot's frame, with the heroes' portraits and sheets and the earlier frame of the same place as reference
// images, every variant its own paid request with a seed of its own, all in flight before the first is awaited.
// A clip outside any world first gets its heroes' portraits, paid once per hero and shoot.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "video/clip_error.h"
#include "video/records.h"
#include "video/shoot_step.h"

namespace kv {

// {"width", "height"} of the trimmed aspect: 1:1 2048², 16:9 2560×1440, anything else 1440×2560.
json::Json frame_size(std::string_view aspect);

// The seed of variant `variant` (1-based) of shot `shot` (0-based): FNV-1a 64 of "{id}:{shot}:{variant}",
// its lowest 31 bits.
std::uint32_t frame_seed(std::string_view shoot_id, std::size_t shot, std::uint64_t variant);

// The reference images of a shot and the prompt naming them, as the image model gets them.
struct FrameBrief {
    std::vector<std::string> images;
    std::string prompt;
};
// Outside a world the heroes' portrait addresses are given (in shot_heroes order); inside one they are looked up.
FrameBrief frame_brief(const RunningShoot& shoot, std::size_t shot, const std::vector<std::string>& portraits);

// Told of each picture as soon as it is in place, before the next one is awaited, so that the caller keeps what
// was paid for even if the rest never comes; an error it gives ends the call with that error.
using KeepVariant = std::function<std::expected<void, ClipError>(const Картинка&)>;

// `count` new variants of shot `shot`, numbered on from those stored; the pictures that came, in variant order.
// A failed variant prints its line and the others go on; the call fails only when none came, with the first
// variant's error. The record is not changed here: `keep` is where the caller records each picture.
std::expected<std::vector<Картинка>, ClipError> frame_request(const RunningShoot& shoot, std::size_t shot,
                                                              std::size_t count, const KeepVariant& keep = {});

}  // namespace kv
