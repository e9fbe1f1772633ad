#pragma once
// The transcribe stage: which files of a meeting are transcribed, by which engine (local, the paired Mac, the
// cloud), who spoke, cross-talk removed, transcript.json and transcript.srt written; and the hand-off of a
// finished meeting to the brain.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "processing/peer_hook.h"
#include "processing/track_inputs.h"
#include "processing/transcript.h"
#include "recorder/meeting.h"
#include "store/meetings.h"

namespace kv::processing {

class Worker;

// A stage that did not succeed. `held_by_mac`: the paired Mac has the transcription and no result yet, so the
// worker defers the job instead of failing it; the text stays what the interface is shown.
struct StageFailure {
    std::string text;
    bool held_by_mac = false;
    bool operator==(const StageFailure&) const = default;
};

using StageResult = std::expected<void, StageFailure>;

inline constexpr std::string_view kHeldByMacText = "расшифровка у мака в очереди";

StageResult run_transcribe_stage(const Worker& worker, const store::ProcessedMeeting& entry,
                                 const std::filesystem::path& folder, const recorder::Meeting& meeting);

// The 16 kHz copy of every track whose file is there, in the record's order.
std::vector<TrackInput> collect_track_files(const std::vector<recorder::TrackInfo>& tracks,
                                            const std::filesystem::path& folder);

// What a transcription of a meeting sends: the 16 kHz copies of its tracks when any is there, else its mixed
// recording (`mixed`), which is all a processed meeting keeps; nothing when neither is there.
struct TranscriptionInputs {
    std::vector<TrackInput> inputs;
    bool mixed = false;
};
TranscriptionInputs transcription_inputs(const std::vector<recorder::TrackInfo>& tracks,
                                         const std::filesystem::path& folder,
                                         const std::optional<std::filesystem::path>& mix);

// The sound a transcription of the meeting in `folder` would send, in seconds: `heard` over all its inputs (each
// track is heard apart), `recorded` the longest of them. A track's length is its frames over the record's rate
// (a recording cut off by a crash has them counted from its files), the mix as long as its longest track; a file
// with no count is measured by ffmpeg. `measured` is false when some input's length could not be told.
struct SoundToSend {
    double recorded = 0;
    double heard = 0;
    bool measured = true;
};
SoundToSend sound_to_transcribe(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& mix);

// Every input through the Mac; the first answer that is not Done is the answer for all.
PeerTranscription transcribe_via_peer(const std::vector<TrackInput>& inputs, PeerHook& hook);

void hand_off_meeting(PeerHook& hook, const std::string& meeting_id, const std::filesystem::path& folder,
                      const std::string& summary, const Transcript& transcript);

// The folder's name "2025-03-07_09-05-00" read back as UTC Unix seconds (the seconds may be missing); 0 when the
// name is no such date and time.
std::uint64_t started_at_from_folder_name(const std::filesystem::path& folder);

}  // namespace kv::processing
