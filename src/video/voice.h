#pragma once
// The spoken voice of a clip: every titled shot has its title spoken from the shot's start. Lines are made once by
// the text-to-speech service and kept in голос/ of the clip folder (NN.mp3 with its text NN.реплика), measured
// against the shots, and mixed at the montage into one track laid under the assembled clip.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/spend_journal.h"
#include "video/clip_error.h"
#include "video/script.h"

namespace kv {

struct VoiceError {
    enum class Kind { NoKey, Network, Status, Empty, NotAudio };
    Kind kind = Kind::NoKey;
    long status = 0;   // Status
    std::string text;  // Network: the client's message; Status: the answer's first 200 characters; NotAudio

    std::string message() const;
    bool operator==(const VoiceError&) const = default;
};

inline constexpr std::string_view kDefaultVoice = "21m00Tcm4TlvDq8ikWAM";
inline constexpr std::string_view kVoiceModel = "eleven_multilingual_v2";

// True for an ID3 tag or an MPEG frame header at the start.
bool looks_like_audio(std::string_view bytes);
// The audio of the text, spoken by the voice (blank: the default one); one confirmed spend entry when it came.
std::expected<std::string, VoiceError> elevenlabs_tts(std::string_view text, std::string_view voice,
                                                      SpendSource source);

struct PlacedLine {
    std::filesystem::path audio;
    std::uint32_t start = 0;  // seconds from the clip's start
    bool operator==(const PlacedLine&) const = default;
};

struct VoicePlan {
    std::vector<PlacedLine> placed;
    std::vector<std::string> notes;     // for the clip's summary
    std::vector<std::string> problems;  // "голос: …": the clip is incomplete
    std::uint32_t total = 0;            // the clip's length in seconds
};

// One placed line as the timing check sees it.
struct LineTiming {
    std::size_t shot = 0;             // 0-based
    std::uint32_t start = 0;
    std::optional<double> seconds;    // none: not measured
};
// The problem texts of lines that run more than 0.25 s into the next line's start (or past `total` for the last).
std::vector<std::string> voice_overruns(const std::vector<LineTiming>& lines, std::uint32_t total);

// Voices (or reuses) every titled shot's line and checks that none runs over the next one by more than 0.25 s:
// BadScript listing every overrun; Fs when a file cannot be written. A missing key or a failing service leaves
// the plan without lines and says why in its notes.
std::expected<VoicePlan, ClipError> place_voice_lines(const Script& script, const std::filesystem::path& clip_folder);

// The filter graph that lays each line at its start: "[0:a]aresample=44100,adelay=0|0[р0];…amix=…,apad".
std::string voice_mix_graph(const std::vector<PlacedLine>& placed);
// Mixes голос/дорожка.mp3 (cut to `total` seconds) and lays it under the video, which on success is replaced by
// the voiced clip.
std::expected<void, ClipError> mix_voice(const std::vector<PlacedLine>& placed, std::uint32_t total,
                                         const std::filesystem::path& clip_folder,
                                         const std::filesystem::path& video);

}  // namespace kv
