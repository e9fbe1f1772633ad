#pragma once
// The encode stage: a meeting's raw tracks become meeting.mp3 and one 16 kHz mono WAV per track.
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "recorder/meeting.h"

namespace kv::processing {

namespace fs = std::filesystem;

struct EncodedAudio {
    fs::path mp3;
    // One entry per track that has audio, in the record's order.
    std::vector<std::pair<recorder::TrackKind, fs::path>> wavs;
    bool operator==(const EncodedAudio&) const = default;
};

struct EncodeError {
    enum class Kind { NoFfmpeg, FfmpegFailed, NoTracks, EmptyTrack, Io };
    Kind kind = Kind::Io;
    std::string detail;  // FfmpegFailed: the cause; EmptyTrack: the track's file; Io: the system's text
    std::string message() const;
};

// The track's 16 kHz copy inside the meeting folder: "system.16k.wav".
fs::path track_wav_path(const fs::path& folder, recorder::TrackKind kind);

// Every ffmpeg output is first written under this name beside the final one ("meeting.partial.mp3",
// "system.16k.partial.wav") and renamed only after ffmpeg succeeded, so a killed run never leaves a file that
// looks finished. Files of this form are leftovers of an interrupted run.
fs::path partial_path(const fs::path& final_path);
bool is_partial_output(const fs::path& file);

// Tracks whose raw file is missing or empty are left out as long as another track has audio; only when no track
// has any does the stage fail with EmptyTrack. Blocks until every ffmpeg run has ended; no time limit.
std::expected<EncodedAudio, EncodeError> encode_meeting(const fs::path& folder, const recorder::Meeting& meeting);

// Starts a prepared ffmpeg command and waits for its end; a non-zero exit is reported with the last line of
// its standard error.
std::expected<void, EncodeError> run_ffmpeg(process::Command command);

// The cause a failed ffmpeg run is reported with: the last line of its standard error, trimmed, or
// "причина неизвестна" when it wrote no line.
std::string ffmpeg_failure_cause(std::string_view stderr_bytes);

}  // namespace kv::processing
