#pragma once
// A scripted sound system for tests: each direction plays back a list of packets (or failures), then stays quiet.
// It records which threads opened what, so tests can check thread names, and how often the silence was fed.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio.h"

namespace kv::platform::fake {

struct FakePacket {
    std::uint64_t position = 0;
    std::string bytes;  // frames × channels × 4
};

// One scripted step of a capture stream: a packet, or a failure of the read.
using FakeStep = std::variant<FakePacket, audio::Error>;

struct FakeTrack {
    std::optional<audio::Error> open_error;  // the open fails with it
    std::vector<FakeStep> steps;
};

class FakeAudio final : public audio::AudioSystem {
public:
    // What default_devices answers (or its failure).
    void set_devices(audio::Result<audio::Devices> devices);
    void script(audio::Direction direction, FakeTrack track);
    void set_silence_error(std::optional<audio::Error> error);

    // Waits until `streams` capture streams have played their scripts, at most `limit`.
    bool wait_played(std::size_t streams, std::chrono::milliseconds limit);
    // Waits until the silence stream was fed at least once (it runs on a thread of its own).
    bool wait_silence_fed(std::chrono::milliseconds limit);
    // Names of the threads that opened a stream, in order ("recorder-system", …); the silence as its own entry.
    std::vector<std::string> openers() const;
    std::size_t silence_fills() const;
    std::size_t stops() const;

    audio::Result<audio::Devices> default_devices() override;
    audio::Result<std::unique_ptr<audio::CaptureStream>> open_capture(audio::Direction direction,
                                                                      std::uint16_t channels,
                                                                      std::uint32_t sample_rate) override;
    audio::Result<std::unique_ptr<audio::SilenceStream>> open_silence(std::uint32_t sample_rate) override;

private:
    friend class FakeCapture;
    friend class FakeSilence;
    void played();
    void note_opener();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    audio::Result<audio::Devices> devices_ = audio::Devices{"Динамики", "Микрофон"};
    std::map<audio::Direction, FakeTrack> tracks_;
    std::optional<audio::Error> silence_error_;
    std::size_t open_streams_ = 0, finished_streams_ = 0;
    std::vector<std::string> openers_;
    std::size_t silence_fills_ = 0, stops_ = 0;
};

// A capture stream that plays the given steps; used by FakeAudio and directly by packet-loop tests.
class FakeCapture final : public audio::CaptureStream {
public:
    FakeCapture(std::vector<FakeStep> steps, std::uint16_t channels, FakeAudio* owner = nullptr);
    audio::Result<bool> wait(std::chrono::milliseconds timeout) override;
    audio::Result<audio::Packet> read(std::string& out) override;
    audio::Result<void> stop() override;
    bool stopped() const { return stopped_; }

private:
    std::deque<FakeStep> steps_;
    std::size_t frame_bytes_;
    FakeAudio* owner_;
    bool reported_ = false;
    bool stopped_ = false;
};

}  // namespace kv::platform::fake
