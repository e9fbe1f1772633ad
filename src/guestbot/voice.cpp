#include "guestbot/voice.h"

namespace kv {

// No recogniser yet: a voice message gets no answer, as after a failed transcription.
std::optional<std::string> transcribe_voice(std::string_view, const std::filesystem::path&) { return std::nullopt; }

}  // namespace kv
