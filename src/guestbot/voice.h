#pragma once
// Voice messages of guests turned into text on this machine.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// The cleaned Russian transcript of the audio bytes (any format ffmpeg reads), with the recogniser and its model
// looked up in the runtime folder; nothing on any failure or when nothing is left after cleaning. Blocking.
std::optional<std::string> transcribe_voice(std::string_view audio, const std::filesystem::path& runtime);

}  // namespace kv
