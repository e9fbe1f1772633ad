#pragma once
#include <cstdint>
#include <filesystem>

namespace kv {

// Whole GiB available to this user on the volume of the nearest existing ancestor of `path` (the path itself
// included); 0 when none exists or the query fails.
std::uint64_t free_disk_gb(const std::filesystem::path& path);

}  // namespace kv
