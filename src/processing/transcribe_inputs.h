#pragma once
// The one road by which the local and the cloud engine transcribe a meeting: every input cut into chunks of at
// most 600 s, silent chunks skipped, pieces on measured silence dropped, times moved onto the input's timeline,
// speakers labelled, and the whole cleaned of recogniser artefacts and runaway repeats.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "processing/track_inputs.h"
#include "processing/transcriber.h"
#include "processing/transcript.h"

namespace kv::processing {

struct AudioChunk {
    std::filesystem::path path;  // mp3
    double start = 0;            // seconds within the input
    bool temporary = true;
    bool operator==(const AudioChunk&) const = default;
};

struct SilenceInterval {
    double start = 0;
    double end = 0;  // the largest finite double for a silence still running when the chunk ends
    bool operator==(const SilenceInterval&) const = default;
};

inline constexpr double kChunkSeconds = 600;

std::expected<std::vector<Segment>, TranscribeError> transcribe_inputs(const std::vector<TrackInput>& inputs,
                                                                      Transcriber& engine);

// Cuts one chunk as mono mp3 at 32 kbit/s; `limit` bounds it to 600 s.
std::expected<void, TranscribeError> cut_chunk(const std::filesystem::path& input, const std::filesystem::path& chunk,
                                               std::optional<double> start, bool limit);

// The chunks an input of that duration is cut into; never one onto the input itself.
std::vector<AudioChunk> plan_chunks(const std::filesystem::path& input, double duration);

// The length of an audio file in seconds as ffmpeg reads it; an Ffmpeg error when it cannot tell.
std::expected<double, TranscribeError> audio_seconds(const std::filesystem::path& file);

// From ffmpeg's standard error: the "Duration:" of its input, the first usable "max_volume:", the silences.
std::optional<double> parse_duration(std::string_view stderr_text);
std::optional<double> parse_max_volume(std::string_view stderr_text);
std::vector<SilenceInterval> parse_silence_intervals(std::string_view stderr_text);

// A peak strictly below -40 dB.
bool is_silent_level(double max_volume_db);
// The piece sits inside some silence, with 0.2 s of tolerance at each side.
bool lies_on_silence(const TimedPiece& piece, const std::vector<SilenceInterval>& silences);

// Lower-case texts that only ever appear as recogniser artefacts (subtitle credits, video sign-offs).
std::span<const std::string_view> artefact_phrases();
// Stable sort by start, then empty texts, artefacts and the third and later of equal texts in a row removed.
std::vector<Segment> order_and_clean(std::vector<Segment> segments);

}  // namespace kv::processing
