#pragma once
// The way from meeting processing to the paired Mac: a track handed over for transcription, a finished meeting
// handed to the brain. The link runtime implements it; the worker calls it on its own thread and each call
// blocks until its outcome is known.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "processing/transcript.h"

namespace kv::processing {

struct PeerTranscription {
    enum class Kind {
        Done,         // the Mac's transcript of the file
        Failed,       // the answer is no transcript; `text` says why
        Queued,       // no transcript this time: the Mac still works on it, the wait ended, or sending failed
        Unsupported,  // the Mac has no transcription engine, or cannot take this file
        NoPeer,       // no Mac is paired: there is no link to ask
    };
    Kind kind = Kind::Unsupported;
    std::vector<Segment> segments;  // Done
    std::string text;               // Failed

    static PeerTranscription done(std::vector<Segment> s) { return {Kind::Done, std::move(s), {}}; }
    static PeerTranscription failed(std::string t) { return {Kind::Failed, {}, std::move(t)}; }
    static PeerTranscription queued() { return {Kind::Queued, {}, {}}; }
    static PeerTranscription unsupported() { return {Kind::Unsupported, {}, {}}; }
    static PeerTranscription no_peer() { return {Kind::NoPeer, {}, {}}; }
    bool operator==(const PeerTranscription&) const = default;
};

struct RememberOutcome {
    enum class Kind {
        Delivered,    // the brain answered without an error
        Unreachable,  // the paired brain is not on line, or gave no answer within the wait
        Refused,      // the brain answered with an error; `text` holds it
        NoPeer,       // no Mac is paired: there is no brain to hand the meeting to
    };
    Kind kind = Kind::Unreachable;
    std::string text;

    static RememberOutcome delivered() { return {Kind::Delivered, {}}; }
    static RememberOutcome unreachable() { return {Kind::Unreachable, {}}; }
    static RememberOutcome refused(std::string t) { return {Kind::Refused, std::move(t)}; }
    static RememberOutcome no_peer() { return {Kind::NoPeer, {}}; }
    bool operator==(const RememberOutcome&) const = default;
};

// A finished meeting as the brain receives it ("meeting.remember").
struct MeetingSummary {
    std::string id;
    std::uint64_t started_at = 0;  // Unix seconds, from the folder's name; 0 when it gives none
    std::optional<std::string> title;
    std::string summary;     // as written to summary.md
    std::string transcript;  // the plain text form
    bool operator==(const MeetingSummary&) const = default;

    // Exactly the keys id, started_at, title (null without one), summary, transcript, in this order.
    json::Json to_json_value() const;
};

class PeerHook {
public:
    virtual ~PeerHook() = default;
    // One audio file (a track's 16 kHz copy or the mixed meeting.mp3) sent to the Mac for a transcript.
    virtual PeerTranscription transcribe(const std::filesystem::path& audio) = 0;
    // The finished meeting sent to the brain; nothing is retried.
    virtual RememberOutcome remember(const MeetingSummary& meeting) = 0;
};

}  // namespace kv::processing
