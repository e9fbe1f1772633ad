#pragma once
// Where the programs and data files delivered in the runtime folder are: node and npm's script, whisper-cli and
// its speech model (ffmpeg is found by base/ffmpeg_locate.h, for every caller alike). Each takes the runtime
// folder and keeps no state; meeting processing, the command-line brain backend and the guest bot find their
// programs through these, as the supervisor's manifest variables do.
#include <filesystem>
#include <optional>

namespace kv {

// The first file of node/node, node/bin/node, node; then, for each entry of the runtime folder in name order,
// <entry>/node or <entry>/bin/node.
std::optional<std::filesystem::path> node_exe_path(const std::filesystem::path& runtime);

// npm's script beside the node found above (a "bin" folder stepped over): lib/node_modules/npm/bin/npm-cli.js,
// else node_modules/npm/bin/npm-cli.js.
std::optional<std::filesystem::path> npm_cli_path(const std::filesystem::path& runtime);

// whisper/whisper-cli, else whisper/<entry>/whisper-cli for the entries of whisper/ in name order.
std::optional<std::filesystem::path> whisper_cli_path(const std::filesystem::path& runtime);

// In whisper/models: the file the meeting transcription role names, else the first present of the large-v3
// models, else the path of ggml-large-v3-q5_0.bin although it is not there.
std::filesystem::path whisper_model_path(const std::filesystem::path& runtime);

// What the manifests' variables hold when the functions above find nothing.
std::filesystem::path node_fallback(const std::filesystem::path& runtime);         // <runtime>/node/bin/node
std::filesystem::path npm_cli_fallback(const std::filesystem::path& runtime);      // …/node/lib/node_modules/…
std::filesystem::path whisper_cli_fallback(const std::filesystem::path& runtime);  // <runtime>/whisper/whisper-cli

}  // namespace kv
