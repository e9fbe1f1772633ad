#pragma once
// Voice messages of guests turned into text on this machine.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The cleaned Russian transcript of the audio bytes (any format ffmpeg reads), with the recogniser and its model
// looked up in the runtime folder; nothing on any failure or when nothing is left after cleaning. Blocking.
std::optional<std::string> transcribe_voice(std::string_view audio, const std::filesystem::path& runtime);
// The same with each of its two programs (ffmpeg, then whisper-cli) bounded by `limit`; the one above allows
// each the bound of the guest bot's media steps.
std::optional<std::string> transcribe_voice_within(std::string_view audio, const std::filesystem::path& runtime,
                                                   std::chrono::milliseconds limit);

// Handles of the subtitle credits the recogniser invents at the end of silent stretches (lower case).
inline const std::vector<std::string_view> kInventedCreditHandles = {"dimatorzok"};

// The lines joined by single spaces, without empty lines, sound marks ("(…", "[…") and invented credits.
std::string clean_transcript(std::string_view raw);

}  // namespace kv
