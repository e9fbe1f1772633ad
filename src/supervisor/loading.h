#pragma once
// Reading the manifests folder once at start: all of it or nothing.
#include <expected>
#include <filesystem>
#include <vector>

#include "supervisor/error.h"
#include "supervisor/manifest.h"

namespace kv {

// Every entry directly in `dir` whose name ends in ".json" (exactly, after the last dot), taken in file-name
// order so the start order never depends on the file system; each read as UTF-8, leading U+FEFF removed, parsed
// as one manifest; then the set checks. The first failure ends the load. Writes and prints nothing.
std::expected<std::vector<Manifest>, SupervisorError> load_manifests(const std::filesystem::path& dir);

}  // namespace kv
