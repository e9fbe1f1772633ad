#include "recorder/capture.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <system_error>

#include "base/library_text.h"
#include "base/log.h"

namespace kv::recorder {

namespace audio = platform::audio;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 200ms;
constexpr std::size_t kStagingBytes = 1 << 20;

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Names longer than 15 bytes are refused by the kernel.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

RecorderError audio_error(const audio::Error& e) { return RecorderError::audio(e.message()); }

TrackInfo info_of(const CaptureTrack& t, std::uint64_t frames) {
    return TrackInfo{t.kind, t.raw_path.filename().string(), t.channels, "f32le", t.device, frames};
}

void capture_track(const std::shared_ptr<audio::AudioSystem>& sound, audio::Direction direction,
                   std::uint16_t channels, std::uint32_t sample_rate, const fs::path& raw_path,
                   const std::shared_ptr<std::atomic<bool>>& stop, const std::shared_ptr<FrameCounter>& frames,
                   const std::shared_ptr<TrackHealth>& health) {
    auto outcome = [&]() -> RecorderResult<void> {
        auto stream = sound->open_capture(direction, channels, sample_rate);
        if (!stream) return std::unexpected(audio_error(stream.error()));
        auto writer = TrackWriter::create(raw_path, channels, sample_rate, frames);
        if (!writer) {
            (void)(*stream)->stop();
            return std::unexpected(RecorderError::from_io(writer.error()));
        }
        health->phase = TrackHealth::Phase::capturing;
        return run_packet_loop(**stream, *writer, channels, *stop);
    }();
    if (outcome) {
        health->phase = TrackHealth::Phase::ended;
    } else {
        health->error = outcome.error().message();
        health->phase = TrackHealth::Phase::failed;
    }
}

void render_silence(const std::shared_ptr<audio::AudioSystem>& sound, std::uint32_t sample_rate,
                    const std::shared_ptr<std::atomic<bool>>& stop) {
    auto outcome = [&]() -> audio::Result<void> {
        auto stream = sound->open_silence(sample_rate);
        if (!stream) return std::unexpected(stream.error());
        while (!stop->load()) {
            if (auto r = (*stream)->fill(); !r) return r;
            if (auto r = (*stream)->wait(kWait); !r) return r;
        }
        return (*stream)->stop();
    }();
    if (!outcome)
        log::warn(kCaptureTarget,
                  fmt::format("keep-alive тишины остановился: {}", audio_error(outcome.error()).message()));
}

}  // namespace

std::string RecorderError::message() const {
    if (kind == Kind::io) return fmt::format("не создать каталог записи: {}", io.message());
    return fmt::format("аудиоустройство: {}", text);
}

// ---------------------------------------------------------------------------------------------------------
// TrackWriter

TrackWriter::TrackWriter(int fd, std::uint16_t channels, std::size_t threshold, std::shared_ptr<FrameCounter> counter)
    : fd_(fd), channels_(channels), threshold_(threshold), counter_(std::move(counter)) {
    buffer_.reserve(kBufferBytes);
}

TrackWriter::TrackWriter(TrackWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      channels_(o.channels_),
      threshold_(o.threshold_),
      since_flush_(o.since_flush_),
      buffer_(std::move(o.buffer_)),
      counter_(std::move(o.counter_)) {}

IoResult<TrackWriter> TrackWriter::create(const fs::path& raw_path, std::uint16_t channels, std::uint32_t sample_rate,
                                          std::shared_ptr<FrameCounter> counter) {
    int fd = ::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(IoError::last());
    const std::uint16_t ch = std::max<std::uint16_t>(channels, 1);
    return TrackWriter(fd, ch, std::size_t{ch} * sample_rate, std::move(counter));
}

TrackWriter::~TrackWriter() {
    if (fd_ < 0) return;
    (void)hand_over();
    ::close(fd_);
}

IoResult<void> TrackWriter::write_file(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult<void> TrackWriter::hand_over() {
    if (buffer_.empty()) return {};
    auto r = write_file(buffer_);
    buffer_.clear();
    return r;
}

IoResult<void> TrackWriter::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBufferBytes) KV_TRY_VOID(hand_over());
    if (bytes.size() > kBufferBytes)
        KV_TRY_VOID(write_file(bytes));
    else
        buffer_.append(bytes);
    since_flush_ += bytes.size();
    if (since_flush_ >= threshold_) {
        KV_TRY_VOID(hand_over());
        since_flush_ = 0;
    }
    counter_->fetch_add(bytes.size() / 4 / channels_);
    return {};
}

IoResult<void> TrackWriter::finish() {
    auto r = hand_over();
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && r) return std::unexpected(IoError::last());
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// The packet loop

RecorderResult<void> run_packet_loop(audio::CaptureStream& stream, TrackWriter& writer, std::uint16_t channels,
                                     const std::atomic<bool>& stop) {
    const std::size_t frame_bytes = std::size_t{std::max<std::uint16_t>(channels, 1)} * 4;
    std::string staging;
    staging.reserve(kStagingBytes);
    std::string zeros;
    std::optional<std::uint64_t> expected;
    for (;;) {
        if (stop.load()) {
            if (auto r = stream.stop(); !r) return std::unexpected(audio_error(r.error()));
            if (auto r = writer.finish(); !r) return std::unexpected(RecorderError::from_io(r.error()));
            return {};
        }
        auto ready = stream.wait(kWait);
        if (!ready) return std::unexpected(audio_error(ready.error()));
        if (!*ready) continue;
        staging.clear();
        auto packet = stream.read(staging);
        if (!packet) return std::unexpected(audio_error(packet.error()));
        const std::uint64_t frames = staging.size() / frame_bytes;
        if (expected && packet->position > *expected) {
            std::uint64_t gap = std::min(packet->position - *expected, kMaxGapFrames);
            // Zero frames in blocks: the count is the same as one frame at a time, with far fewer calls.
            constexpr std::uint64_t kBlockFrames = 4096;
            if (zeros.empty()) zeros.assign(kBlockFrames * frame_bytes, '\0');
            while (gap > 0) {
                std::uint64_t n = std::min(gap, kBlockFrames);
                if (auto r = writer.write(std::string_view(zeros).substr(0, n * frame_bytes)); !r)
                    return std::unexpected(RecorderError::from_io(r.error()));
                gap -= n;
            }
        }
        if (!staging.empty()) {
            if (auto r = writer.write(std::string_view(staging).substr(0, frames * frame_bytes)); !r)
                return std::unexpected(RecorderError::from_io(r.error()));
        }
        expected = packet->position + frames;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Threads and the session

std::expected<CaptureThreads, std::string> spawn_capture_threads(const fs::path& folder, const CaptureConfig& config,
                                                                 const std::shared_ptr<std::atomic<bool>>& stop,
                                                                 const std::shared_ptr<audio::AudioSystem>& sound,
                                                                 const audio::Devices& devices) {
    CaptureThreads out;
    const std::uint32_t rate = config.sample_rate;
    try {
        out.silence = std::thread([sound, rate, stop] {
            name_this_thread("recorder-silenc");
            render_silence(sound, rate, stop);
        });
    } catch (const std::system_error&) {
        // The recording goes on without the keep-alive.
    }

    struct Spec {
        TrackKind kind;
        audio::Direction direction;
        std::uint16_t channels;
        const std::optional<std::string>& device;
        const char* thread_name;
    };
    const Spec specs[] = {
        {TrackKind::system, audio::Direction::output, config.system_channels, devices.output, "recorder-system"},
        {TrackKind::mic, audio::Direction::input, config.mic_channels, devices.input, "recorder-mic"},
    };
    for (const Spec& spec : specs) {
        CaptureTrack t;
        t.kind = spec.kind;
        t.raw_path = raw_track_path(folder, spec.kind);
        t.device = spec.device.value_or(std::string(kUnknownDevice));
        t.channels = spec.channels;
        t.frames = std::make_shared<FrameCounter>(0);
        t.health = std::make_shared<TrackHealth>();
        try {
            t.thread = std::thread([sound, spec_dir = spec.direction, ch = spec.channels, rate, raw = t.raw_path, stop,
                                    frames = t.frames, health = t.health, name = spec.thread_name] {
                name_this_thread(name);
                capture_track(sound, spec_dir, ch, rate, raw, stop, frames, health);
            });
        } catch (const std::system_error& e) {
            stop->store(true);
            for (CaptureTrack& started : out.tracks) started.thread.join();
            if (out.silence.joinable()) out.silence.join();
            return std::unexpected(fmt::format("поток записи не запустился: {}", russian_error_text(e.code())));
        }
        out.tracks.push_back(std::move(t));
    }
    return out;
}

RecorderResult<CaptureSession> CaptureSession::start(const fs::path& recordings, Trigger trigger,
                                                     const CaptureConfig& config, CaptureEnv env) {
    if (!env.audio) env.audio = audio::system_audio();
    if (!env.now) env.now = [] { return std::chrono::system_clock::now(); };

    // The sound server is reached first, on the starting thread: a start without one fails at once and leaves
    // nothing behind, neither a folder nor a record the next start would take for a recording cut off.
    auto devices = env.audio->default_devices();
    if (!devices) return std::unexpected(audio_error(devices.error()));

    // Two starts within one second would share a folder and truncate each other's tracks: a second whose folder
    // already holds a record is skipped.
    std::uint64_t started_at = 0;
    for (;;) {
        const auto now = env.now();
        started_at = unix_seconds(now);
        std::error_code ec;
        if (!fs::exists(meeting_file(recordings / folder_name(started_at)), ec)) break;
        std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(started_at + 1)));
    }
    std::error_code ec;
    const bool fresh = !fs::exists(recordings / folder_name(started_at), ec);
    auto folder = create_meeting_folder(recordings, started_at);
    if (!folder) return std::unexpected(RecorderError::from_io(folder.error()));

    CaptureSession s;
    s.folder_ = *folder;
    s.now_ = env.now;
    s.on_written_ = env.on_written;
    s.meeting_ = Meeting{std::to_string(started_at), started_at, std::nullopt, std::move(trigger),
                         MeetingState::recording, config.sample_rate, {}, std::nullopt};
    // A start that fails from here on never recorded: what it put in the folder goes, and the folder with it when
    // this start made it.
    auto discard = [&](RecorderError e) -> RecorderResult<CaptureSession> {
        s.stop_and_join();
        std::error_code gone;
        for (const fs::path& p : {meeting_file(s.folder_), s.folder_ / "meeting.json.tmp",
                                  raw_track_path(s.folder_, TrackKind::system), raw_track_path(s.folder_, TrackKind::mic)})
            fs::remove(p, gone);
        if (fresh) fs::remove(s.folder_, gone);  // only an empty folder goes
        return std::unexpected(std::move(e));
    };
    if (auto r = write_meeting(s.folder_, s.meeting_); !r) return discard(RecorderError::from_io(r.error()));
    if (s.on_written_) s.on_written_(s.meeting_);

    s.stop_ = std::make_shared<std::atomic<bool>>(false);
    auto threads = spawn_capture_threads(s.folder_, config, s.stop_, env.audio, *devices);
    if (!threads) return discard(RecorderError::audio(threads.error()));
    s.tracks_ = std::move(threads->tracks);
    s.silence_ = std::move(threads->silence);

    for (const CaptureTrack& t : s.tracks_) s.meeting_.tracks.push_back(info_of(t, 0));
    if (auto r = write_meeting(s.folder_, s.meeting_); !r) return discard(RecorderError::from_io(r.error()));
    if (s.on_written_) s.on_written_(s.meeting_);
    s.started_ = std::chrono::steady_clock::now();
    return s;
}

RecorderResult<Meeting> CaptureSession::finish() && {
    stop_->store(true);
    meeting_.tracks.clear();
    for (CaptureTrack& t : tracks_) {
        if (t.thread.joinable()) t.thread.join();
        meeting_.tracks.push_back(info_of(t, t.frames->load()));
    }
    meeting_.finished_at = unix_seconds(now_());
    meeting_.state = MeetingState::finished;
    auto written = write_meeting(folder_, meeting_);
    if (written && on_written_) on_written_(meeting_);
    // The keep-alive ends within one wait of the stop; joined so that no thread outlives its session.
    if (silence_.joinable()) silence_.join();
    if (!written) return std::unexpected(RecorderError::from_io(written.error()));
    return meeting_;
}

CaptureSession::~CaptureSession() { stop_and_join(); }

void CaptureSession::stop_and_join() {
    if (stop_) stop_->store(true);
    for (CaptureTrack& t : tracks_)
        if (t.thread.joinable()) t.thread.join();
    if (silence_.joinable()) silence_.join();
}

std::uint64_t CaptureSession::max_frames() const {
    std::uint64_t most = 0;
    for (const CaptureTrack& t : tracks_) most = std::max(most, t.frames->load());
    return most;
}

std::optional<std::string> CaptureSession::problem() const {
    for (const CaptureTrack& t : tracks_)
        if (t.kind == TrackKind::system && t.health->phase.load() == TrackHealth::Phase::failed)
            return fmt::format("системный звук не записывается: {}", t.health->error);
    return std::nullopt;
}

}  // namespace kv::recorder
