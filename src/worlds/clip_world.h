#pragma once
// The world store behind video production's world seam.
#include <filesystem>
#include <memory>

#include "video/world_seam.h"

namespace kv {

// Worlds of that worlds folder (<state>/миры), opened through open_world.
std::unique_ptr<ClipWorlds> store_clip_worlds(const std::filesystem::path& worlds);

}  // namespace kv
