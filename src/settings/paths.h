#pragma once
// Folders the application finds beside itself or in the user's data folder.
#include <filesystem>
#include <optional>

namespace kv {

namespace fs = std::filesystem;

// KORVANE_RUNTIME (unchanged, even empty), else $XDG_DATA_HOME/korvane/runtime, else
// <home>/.local/share/korvane/runtime.
fs::path runtime_dir();
// KORVANE_MANIFESTS (unchanged), else the first existing of <exe>/manifests and <exe>/resources/manifests,
// else <exe>/manifests, else "manifests".
fs::path manifests_dir();
// Whether the manifests folder is the user's choice (KORVANE_MANIFESTS is set), not the default beside the program.
bool manifests_dir_named();
// The folder of the running executable, if the system tells it.
std::optional<fs::path> exe_dir();

}  // namespace kv
