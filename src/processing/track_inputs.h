#pragma once
// One audio file to transcribe, and the speaker its segments are labelled with.
#include <expected>
#include <filesystem>
#include <string>

#include "recorder/meeting.h"
#include "settings/config.h"
#include "settings/state.h"

namespace kv::processing {

struct TrackInput {
    recorder::TrackKind kind = recorder::TrackKind::system;  // the mixed recording counts as "system"
    std::filesystem::path path;
    bool operator==(const TrackInput&) const = default;
};

// "собеседники" for the system track; for the microphone the name of the first person who may use meetings,
// read afresh from korvane.json on every call, else "микрофон".
std::string speaker_label(recorder::TrackKind kind);

}  // namespace kv::processing
