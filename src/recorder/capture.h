#pragma once
// One recording: the meeting folder and its record, and three threads until the finish — "recorder-system"
// captures what the computer plays, "recorder-mic" the microphone, "recorder-silenc" plays silence so the output's
// monitor keeps delivering while nothing else plays.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/audio.h"
#include "recorder/meeting.h"

namespace kv::recorder {

struct CaptureConfig {
    std::uint32_t sample_rate = 48000;
    std::uint16_t system_channels = 2;
    std::uint16_t mic_channels = 1;
};

// The error of a recording's start or end; its text is what the recorder shows as the reason it is broken.
struct RecorderError {
    enum class Kind { io, audio };
    Kind kind = Kind::io;
    IoError io;
    std::string text;

    static RecorderError from_io(IoError e) { return {Kind::io, std::move(e), {}}; }
    static RecorderError audio(std::string t) { return {Kind::audio, {}, std::move(t)}; }
    // "не создать каталог записи: …" / "аудиоустройство: …".
    std::string message() const;
};

template <class T>
using RecorderResult = std::expected<T, RecorderError>;

// The frames a track has written; only its capture thread adds to it.
using FrameCounter = std::atomic<std::uint64_t>;

// The raw file of one track: a 64 KiB buffer handed to the system every quarter of a second of audio.
class TrackWriter {
public:
    static IoResult<TrackWriter> create(const fs::path& raw_path, std::uint16_t channels, std::uint32_t sample_rate,
                                        std::shared_ptr<FrameCounter> counter);
    TrackWriter(TrackWriter&& other) noexcept;
    TrackWriter& operator=(TrackWriter&&) = delete;
    // A writer that was not finished still hands its buffer to the file (a failure then is ignored) and closes it.
    ~TrackWriter();

    // Appends whole frames and counts them once they reached the buffer or the file.
    IoResult<void> write(std::string_view bytes);
    IoResult<void> finish();

    static constexpr std::size_t kBufferBytes = 65536;

private:
    TrackWriter(int fd, std::uint16_t channels, std::size_t threshold, std::shared_ptr<FrameCounter> counter);
    IoResult<void> hand_over();
    IoResult<void> write_file(std::string_view bytes);

    int fd_ = -1;
    std::uint16_t channels_;
    std::size_t threshold_;
    std::size_t since_flush_ = 0;
    std::string buffer_;
    std::shared_ptr<FrameCounter> counter_;
};

// Zero frames written before a packet whose position jumped ahead are capped at one minute at 48000 Hz.
inline constexpr std::uint64_t kMaxGapFrames = 2'880'000;

// The loop of a capture thread: one packet per wake-up, holes in the stream's timeline filled with zero frames,
// until `stop` is seen; then the stream is stopped and the file finished.
RecorderResult<void> run_packet_loop(platform::audio::CaptureStream& stream, TrackWriter& writer,
                                     std::uint16_t channels, const std::atomic<bool>& stop);

// How one track's thread is doing, for the recorder's status.
struct TrackHealth {
    enum class Phase { opening, capturing, ended, failed };
    std::atomic<Phase> phase{Phase::opening};
    std::string error;  // the failure's text; written before phase becomes failed
};

struct CaptureTrack {
    TrackKind kind = TrackKind::system;
    fs::path raw_path;
    std::string device;  // the device's display name, or "неизвестно"
    std::uint16_t channels = 1;
    std::shared_ptr<FrameCounter> frames;
    std::shared_ptr<TrackHealth> health;
    std::thread thread;
};

// What a start needs of the world; empty members take the real ones.
struct CaptureEnv {
    std::shared_ptr<platform::audio::AudioSystem> audio;
    std::function<std::chrono::system_clock::time_point()> now;
    // Called with each version of meeting.json right after it was written (tests watch the record's versions).
    std::function<void(const Meeting&)> on_written;
};

class CaptureSession {
public:
    // Reaches the sound server, creates the meeting folder (waiting for the next second when the folder of this
    // one already holds a recording), writes the first record, starts the threads and writes the record with its
    // tracks. Does not wait for any device to open. A start that fails leaves no folder and no record.
    static RecorderResult<CaptureSession> start(const fs::path& recordings, Trigger trigger, const CaptureConfig& config,
                                                CaptureEnv env = {});
    // Stops the threads, waits for both capture threads and writes the final record.
    RecorderResult<Meeting> finish() &&;

    CaptureSession(CaptureSession&&) noexcept = default;
    CaptureSession& operator=(CaptureSession&&) = delete;
    // A session dropped without finish stops and joins its threads and leaves the record as "recording".
    ~CaptureSession();

    const Meeting& meeting() const { return meeting_; }
    const fs::path& folder() const { return folder_; }
    std::chrono::steady_clock::time_point started() const { return started_; }
    const std::vector<CaptureTrack>& tracks() const { return tracks_; }
    // The largest frame count of the session's tracks.
    std::uint64_t max_frames() const;
    // Set when the system sound cannot be recorded, so the recording never looks well while it holds only the
    // microphone: "системный звук не записывается: аудиоустройство: …".
    std::optional<std::string> problem() const;

private:
    CaptureSession() = default;
    void stop_and_join();

    Meeting meeting_;
    fs::path folder_;
    std::vector<CaptureTrack> tracks_;
    std::chrono::steady_clock::time_point started_{};
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread silence_;
    std::function<std::chrono::system_clock::time_point()> now_;
    std::function<void(const Meeting&)> on_written_;
};

// The threads of a session; on failure the text of what failed, and no thread runs.
struct CaptureThreads {
    std::vector<CaptureTrack> tracks;
    std::thread silence;
};
std::expected<CaptureThreads, std::string> spawn_capture_threads(
    const fs::path& folder, const CaptureConfig& config, const std::shared_ptr<std::atomic<bool>>& stop,
    const std::shared_ptr<platform::audio::AudioSystem>& audio, const platform::audio::Devices& devices);

inline constexpr std::string_view kUnknownDevice = "неизвестно";
inline constexpr std::string_view kCaptureTarget = "korvane_recorder::capture::platform";

}  // namespace kv::recorder
