#pragma once
// The meeting worker's way to the paired brain: a track sent once as a compact copy through the durable outbox and
// transcribed there, and a finished meeting handed over while the brain is on line. Both calls block the worker's
// own thread on the async runtime; never call them from a task of the runtime.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "processing/peer_hook.h"

namespace kv::link {
class LinkChannel;
}

namespace kv::linkrt {

namespace fs = std::filesystem;

// The link's current channel, or none when the link was never started (no paired brain). Asked on every call.
using ChannelLookup = std::function<std::shared_ptr<link::LinkChannel>()>;

inline constexpr std::string_view kHandOffRecord = "уехало-на-мак.json";
inline constexpr std::size_t kHandOffKept = 100;

struct BrainHookOptions {
    std::chrono::milliseconds transcribe_wait{120'000};  // from the request to its answer
    std::chrono::milliseconds remember_wait{60'000};
    std::chrono::milliseconds encode_limit{15 * 60'000};  // a stuck ffmpeg must not hold the worker for ever
    fs::path state_dir;  // where the hand-off record lies; empty: the state folder at each call
    fs::path ffmpeg;     // empty: find_ffmpeg of the runtime folder at each call
};

// The input with its extension replaced by "отправка.mp3": x.16k.wav → x.16k.отправка.mp3, "x" → "x.отправка.mp3".
fs::path send_copy_path(const fs::path& input);
// The mono 16 kHz 32 kbit/s copy of the input beside it, made once and reused; none when ffmpeg cannot make it.
std::optional<fs::path> encode_for_hand_off(const fs::path& input, const fs::path& ffmpeg,
                                            std::chrono::milliseconds limit = std::chrono::minutes(15));

// The record of files already put into the outbox, by SHA-256, newest last, at most kHandOffKept. A missing or
// damaged record is an empty one; writes go through a temporary sibling, and a failed write is ignored.
bool was_handed_off(const fs::path& record, std::string_view sha256);
void mark_handed_off(const fs::path& record, const std::string& sha256);
void forget_hand_off(const fs::path& record, std::string_view sha256);

class BrainHook final : public processing::PeerHook {
public:
    explicit BrainHook(ChannelLookup channel, BrainHookOptions options = {});
    processing::PeerTranscription transcribe(const fs::path& audio) override;
    processing::RememberOutcome remember(const processing::MeetingSummary& meeting) override;

private:
    fs::path record() const;
    fs::path ffmpeg() const;

    ChannelLookup channel_;
    BrainHookOptions options_;
};

}  // namespace kv::linkrt
