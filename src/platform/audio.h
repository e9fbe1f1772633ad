#pragma once
// What the recorder needs of the sound system: the names of the default devices, a capture stream of what the
// computer plays (the monitor of the default output) or of the default input, and a stream that plays silence on
// the default output so its monitor keeps delivering. The real backend talks to the sound server (PulseAudio, or
// PipeWire through its PulseAudio server); fake/audio_fake.h scripts one for tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform::audio {

// The description of a failed audio call, in the sound system's own words where it has them.
struct Error {
    std::string text;
    const std::string& message() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;

enum class Direction {
    output,  // what the computer plays: the monitor of the default output device
    input,   // the default input device (a microphone)
};

// Display names of the default devices; none where there is no such device (or, for the input, when the default
// input is only the monitor of an output, so there is no microphone).
struct Devices {
    std::optional<std::string> output;
    std::optional<std::string> input;
};

// One block of captured frames: `position` is where its first frame lies on the stream's timeline, in frames since
// the stream started; a position beyond the end of the previous packet means the stream skipped frames.
struct Packet {
    std::uint64_t position = 0;
    std::uint64_t frames = 0;
};

// Samples are 32-bit little-endian floats, `channels` to a frame, at the rate asked for; the server converts.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Waits at most `timeout` for a packet; false when none came in time. Fails when the stream is lost.
    virtual Result<bool> wait(std::chrono::milliseconds timeout) = 0;
    // Takes exactly one packet and appends its bytes (frames × channels × 4) to `out`.
    virtual Result<Packet> read(std::string& out) = 0;
    virtual Result<void> stop() = 0;
};

// Plays silence, two channels of 32-bit floats.
class SilenceStream {
public:
    virtual ~SilenceStream() = default;
    // Fills the free room of the output buffer with zero frames.
    virtual Result<void> fill() = 0;
    // Waits at most `timeout` for the buffer to want more.
    virtual Result<void> wait(std::chrono::milliseconds timeout) = 0;
    virtual Result<void> stop() = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    // Reaches the sound system from the calling thread and names the default devices; fails when it does not
    // answer in time.
    virtual Result<Devices> default_devices() = 0;
    // Opens and starts a capture stream on the calling thread. The input refuses a default input that is only a
    // monitor.
    virtual Result<std::unique_ptr<CaptureStream>> open_capture(Direction direction, std::uint16_t channels,
                                                                std::uint32_t sample_rate) = 0;
    virtual Result<std::unique_ptr<SilenceStream>> open_silence(std::uint32_t sample_rate) = 0;
};

// The sound server of this machine.
std::shared_ptr<AudioSystem> system_audio();

// The programs recording from an input device right now: the process binary of every capture stream that runs (is
// not corked), reads no monitor of an output and belongs to a client (the server's own module streams have none).
// One short connection per call; empty when the server does not answer within `limit`.
std::vector<std::string> microphone_users(std::chrono::milliseconds limit);

// The same asked again and again on one connection, kept open between the calls and made anew once lost; for one
// thread at a time.
class MicrophoneWatch {
public:
    explicit MicrophoneWatch(std::chrono::milliseconds limit);
    ~MicrophoneWatch();
    MicrophoneWatch(MicrophoneWatch&&) noexcept;
    MicrophoneWatch& operator=(MicrophoneWatch&&) noexcept;
    std::vector<std::string> users();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Turns what a sound server hands out — fragments of bytes, and holes where it has none — into packets of whole
// frames on the stream's timeline: a frame split across fragments is carried over to the next fragment, and a hole
// moves the position ahead.
class FrameAssembler {
public:
    explicit FrameAssembler(std::size_t frame_bytes) : frame_bytes_(frame_bytes) {}
    // Appends the frames completed by these bytes to `out`.
    Packet data(std::string_view bytes, std::string& out);
    // A hole of `bytes`: an empty packet at the position where the stream goes on. A frame cut by the hole is lost.
    Packet hole(std::size_t bytes);

private:
    std::size_t frame_bytes_;
    std::uint64_t consumed_ = 0;  // bytes of the timeline seen so far, holes included
    std::string carry_;           // the start of a frame that the next fragment completes
};

}  // namespace kv::platform::audio
