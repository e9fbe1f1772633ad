#pragma once
// Reading the manifests folder once at start: all of it or nothing.
#include <expected>
#include <filesystem>
#include <vector>

#include "supervisor/error.h"
#include "supervisor/manifest.h"

namespace kv {

// What a folder that is not there means: the default folder, beside the program, is only not made yet (no
// manifests); a folder the user named and that is missing is a mistake to show.
enum class MissingFolder { error, empty };

// Every entry directly in `dir` whose name ends in ".json" (exactly, after the last dot), taken in file-name
// order so the start order never depends on the file system; each read as UTF-8, leading U+FEFF removed, parsed
// as one manifest; then the set checks. The first failure ends the load. Writes and prints nothing.
// A `dir` that does not exist gives no manifests under MissingFolder::empty; every other failure to list it is an
// error either way.
std::expected<std::vector<Manifest>, SupervisorError> load_manifests(const std::filesystem::path& dir,
                                                                     MissingFolder missing = MissingFolder::error);

}  // namespace kv
