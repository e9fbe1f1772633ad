#pragma once
// The table that fills the {name} placeholders of manifests, built once at start.
#include <filesystem>

#include "settings/process_path.h"

namespace kv {

// cloud_proxy (empty), local_model (the setting from korvane.json, else "qwen3.5:9b", every leading "ollama/"
// removed), embed_model, home, ollama, ffmpeg, data, runtime, node, npm_cli, whisper_cli, whisper_model,
// brain_cli. Never fails: unreadable settings count as the defaults.
Variables manifest_variables(const std::filesystem::path& runtime, const std::filesystem::path& data);

}  // namespace kv
