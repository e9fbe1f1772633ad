#include "recorder/service.h"

#include <thread>

#include "base/library_text.h"
#include "base/log.h"

namespace kv::recorder {

namespace {

using Clock = std::chrono::steady_clock;

class SessionRecording final : public Recording {
public:
    explicit SessionRecording(CaptureSession s) : session_(std::move(s)) {}
    const Meeting& meeting() const override { return session_.meeting(); }
    const fs::path& folder() const override { return session_.folder(); }
    std::uint64_t max_frames() const override { return session_.max_frames(); }
    std::optional<std::string> problem() const override { return session_.problem(); }
    RecorderResult<Meeting> finish() override { return std::move(session_).finish(); }

private:
    CaptureSession session_;
};

std::string_view state_text(RecorderStatus::State s) {
    switch (s) {
        case RecorderStatus::State::off: return "off";
        case RecorderStatus::State::watching: return "watching";
        case RecorderStatus::State::recording: return "recording";
        case RecorderStatus::State::broken: return "broken";
    }
    return "off";
}

constexpr std::string_view kNoSoundServer = "аудиоустройство: Connection refused";
constexpr std::string_view kNoSoundServerHint =
    "аудиоустройство: звуковой сервер не отвечает — запустите PulseAudio или PipeWire с pipewire-pulse "
    "и начните запись снова";

}  // namespace

json::Json RecorderStatus::to_json() const {
    json::Json j = json::Json::object();
    j["state"] = state_text(state);
    if (state == State::recording) {
        j["path"] = path;
        j["seconds"] = seconds;
        j["trigger"] = trigger.to_json();
    } else if (state == State::broken) {
        // The reason often carries the sound server's or the file system's English text. A sound server that
        // refuses the connection is not running at all: the user is told what to start.
        j["reason"] = reason.starts_with(kNoSoundServer) ? std::string(kNoSoundServerHint) : russian_library_text(reason);
    }
    return j;
}

StartCapture capture_from(std::shared_ptr<platform::audio::AudioSystem> audio) {
    return [audio](const fs::path& recordings, Trigger trigger,
                   const CaptureConfig& config) -> RecorderResult<std::unique_ptr<Recording>> {
        CaptureEnv env;
        env.audio = audio;
        auto session = CaptureSession::start(recordings, std::move(trigger), config, std::move(env));
        if (!session) return std::unexpected(session.error());
        return std::make_unique<SessionRecording>(std::move(*session));
    };
}

RecorderService::RecorderService(fs::path folder, CaptureConfig config, RecorderEnv env)
    : folder_(std::move(folder)),
      config_(config),
      capture_(env.capture ? std::move(env.capture) : capture_from()),
      clock_(env.clock ? std::move(env.clock) : [] { return Clock::now(); }),
      times_(env.times) {
    if (auto lock = lock_folder(folder_)) {
        state_.folder_lock = std::move(*lock);
        state_.recent = recover_interrupted_meetings(folder_);
    } else {
        state_.lock_problem = lock.error();
    }
    state_.detector.hold = times_.hold;
    state_.detector.idle = times_.idle;
}

std::expected<files::LockFile, std::string> RecorderService::lock_folder(const fs::path& folder) {
    auto made = files::create_dirs(folder);
    if (!made) return std::unexpected("каталог недоступен: " + made.error().message());
    auto lock = files::LockFile::try_take(folder / kFolderLockName);
    if (lock) return std::move(*lock);
    if (lock.error().code == EWOULDBLOCK) return std::unexpected(std::string(kFolderTakenText));
    return std::unexpected("каталог недоступен: " + lock.error().message());
}

std::shared_ptr<RecorderService> RecorderService::create(fs::path folder, CaptureConfig config, RecorderEnv env) {
    return std::make_shared<RecorderService>(std::move(folder), config, std::move(env));
}

void RecorderService::start(Trigger trigger) {
    fs::path recordings;
    {
        std::unique_lock lock(state_mutex_);
        // A start right after a stop waits until that stop has recorded its meeting, and one during another start
        // until that start is decided, so the two never mix up the status or the recent list.
        finished_.wait(lock, [&] { return !state_.finishing && !state_.starting; });
        // Once the application quits, a recording started now would outlive it.
        if (stop_->load() || state_.current) return;
        {
            std::lock_guard folder_lock(folder_mutex_);
            recordings = folder_;
        }
        if (!state_.folder_lock) {
            // The other recorder may be gone by now: its crashed recordings are recovered before this one writes.
            auto lock_taken = lock_folder(recordings);
            if (!lock_taken) {
                state_.lock_problem = lock_taken.error();
                state_.status = RecorderStatus::broken(state_.lock_problem);
                state_.detector.reset();
                return;
            }
            state_.folder_lock = std::move(*lock_taken);
            state_.lock_problem.clear();
            auto recovered = recover_interrupted_meetings(recordings);
            state_.recent.insert(state_.recent.begin(), recovered.begin(), recovered.end());
            if (state_.recent.size() > kRecentLimit) state_.recent.resize(kRecentLimit);
        }
        state_.starting = true;
    }
    // The capture reaches the sound server, which may take its whole limit to answer: outside the lock, so a status
    // read (on the interface's main thread) never waits for it. Meanwhile the status stays what it was.
    RecorderResult<std::unique_ptr<Recording>> started = [&] {
        try {
            return capture_(recordings, trigger, config_);
        } catch (...) {
            // Starts and stops waiting for this one must not wait for ever.
            {
                std::lock_guard lock(state_mutex_);
                state_.starting = false;
            }
            finished_.notify_all();
            throw;
        }
    }();
    {
        std::lock_guard lock(state_mutex_);
        state_.starting = false;
        if (!started) {
            state_.status = RecorderStatus::broken(started.error().message());
            state_.detector.reset();
        } else {
            state_.current = std::move(*started);
            state_.started = clock_();
            state_.problem_told = false;
            state_.status = RecorderStatus::recording(state_.current->folder().string(), 0, std::move(trigger));
        }
    }
    finished_.notify_all();
}

std::optional<Meeting> RecorderService::stop() {
    std::unique_ptr<Recording> running;
    {
        std::unique_lock lock(state_mutex_);
        // A stop during a start stops the recording that start makes.
        finished_.wait(lock, [&] { return !state_.finishing && !state_.starting; });
        if (!state_.current) return std::nullopt;
        running = std::move(state_.current);
        state_.finishing = true;
    }
    // Joining the capture threads and writing the record takes a while: status reads go on meanwhile.
    auto finished = running->finish();
    running.reset();
    std::optional<Meeting> out;
    {
        std::lock_guard lock(state_mutex_);
        state_.finishing = false;
        if (!finished) {
            state_.status = RecorderStatus::broken(finished.error().message());
        } else {
            state_.recent.insert(state_.recent.begin(), *finished);
            if (state_.recent.size() > kRecentLimit) state_.recent.resize(kRecentLimit);
            state_.status = RecorderStatus::watching();
            out = std::move(*finished);
        }
    }
    finished_.notify_all();
    return out;
}

namespace {

// What a probe answered at one look, asked in the detector's order (the applications, then the users).
class OneLook final : public MeetingProbe {
public:
    explicit OneLook(MeetingProbe& probe) : apps_(probe.meeting_apps()), mics_(probe.mic_users()) {}
    std::vector<std::string> mic_users() override { return mics_; }
    std::vector<std::string> meeting_apps() override { return apps_; }

private:
    std::vector<std::string> apps_, mics_;
};

}  // namespace

bool RecorderService::start_watching(std::unique_ptr<MeetingProbe> probe, LongThreads& threads) {
    {
        std::lock_guard lock(state_mutex_);
        state_.status = RecorderStatus::watching();
    }
    std::shared_ptr<MeetingProbe> owned(std::move(probe));
    return threads.start("recorder-watch", stop_, [self = shared_from_this(), owned] { self->watch_loop(*owned); });
}

void RecorderService::watch_loop(MeetingProbe& probe) {
    // A shutdown wakes the wait at once; a stop of the threads (which only sets the flag) is seen within a slice.
    constexpr auto kSlice = std::chrono::milliseconds(500);
    while (watch_step(probe)) {
        auto wake = Clock::now() + times_.step;
        std::unique_lock lock(watch_mutex_);
        while (!stop_->load() && Clock::now() < wake)
            watch_wake_.wait_for(lock, std::min<Clock::duration>(kSlice, wake - Clock::now()));
    }
}

bool RecorderService::watch_step(MeetingProbe& probe) {
    if (stop_->load()) return false;
    DetectorDecision decision;
    {
        // The probe asks the sound server, which may take its whole limit to answer or never be there: it looks
        // outside the lock, so a status read (on the interface's main thread) or a change by hand never waits for
        // a peer. The detector decides on that look under the lock, so a change by hand is seen by a step wholly
        // or not at all.
        OneLook look(probe);
        std::lock_guard lock(state_mutex_);
        decision = state_.detector.poll(look, clock_());
    }
    switch (decision.kind) {
        case DetectorDecision::Kind::idle: break;
        case DetectorDecision::Kind::start: start(std::move(decision.trigger)); break;
        case DetectorDecision::Kind::stop: (void)stop(); break;
        case DetectorDecision::Kind::carry_on: {
            std::optional<Clock::duration> elapsed;
            std::optional<std::string> problem;
            {
                std::lock_guard lock(state_mutex_);
                if (state_.current) {
                    elapsed = clock_() - state_.started;
                    if (!state_.problem_told) {
                        problem = state_.current->problem();
                        state_.problem_told = problem.has_value();
                    }
                }
            }
            if (problem) log::warn(kServiceTarget, *problem);
            // Whole seconds only: 10799.9 s is not yet three hours.
            if (elapsed && std::chrono::duration_cast<std::chrono::seconds>(*elapsed) >= times_.cap) {
                log::warn(kServiceTarget, "запись идёт дольше предела — останавливаю");
                (void)stop();
            }
            break;
        }
    }
    return true;
}

void RecorderService::record_now() {
    {
        std::lock_guard lock(state_mutex_);
        state_.detector.active = true;
        state_.detector.manual = true;
    }
    start(Trigger::manual());
}

std::optional<Meeting> RecorderService::stop_recording() {
    {
        std::lock_guard lock(state_mutex_);
        state_.detector.reset();
    }
    return stop();
}

RecorderStatus RecorderService::status() {
    std::lock_guard lock(state_mutex_);
    if (!state_.folder_lock && !stop_->load()) return RecorderStatus::broken(state_.lock_problem);
    RecorderStatus s = state_.status;
    if (s.state == RecorderStatus::State::recording && state_.current)
        s.seconds = static_cast<double>(state_.current->max_frames()) /
                    static_cast<double>(state_.current->meeting().sample_rate);
    return s;
}

std::vector<Meeting> RecorderService::recent_meetings() {
    std::lock_guard lock(state_mutex_);
    return state_.recent;
}

fs::path RecorderService::folder() {
    std::lock_guard lock(folder_mutex_);
    return folder_;
}

std::expected<void, std::string> RecorderService::set_folder(const fs::path& folder) {
    std::lock_guard lock(state_mutex_);
    // A recording being finished still writes into the old folder and lands in its list; one being started is
    // about to write there.
    if (state_.current || state_.finishing || state_.starting) return std::unexpected(std::string(kBusyFolderText));
    std::optional<files::LockFile> taken;
    // The folder this service holds already stays held: a second lock of the same file would only meet the first.
    if (!state_.folder_lock || !state_.folder_lock->holds(folder / kFolderLockName)) {
        auto made = lock_folder(folder);
        if (!made) return std::unexpected(made.error());
        taken = std::move(*made);
    }
    state_.recent = recover_interrupted_meetings(folder);
    if (taken) state_.folder_lock = std::move(*taken);
    state_.lock_problem.clear();
    std::lock_guard folder_lock(folder_mutex_);
    folder_ = folder;
    return {};
}

void RecorderService::shutdown() {
    {
        std::lock_guard lock(watch_mutex_);
        stop_->store(true);
    }
    watch_wake_.notify_all();
    (void)stop();
    {
        std::lock_guard lock(state_mutex_);
        state_.status = RecorderStatus::off();
    }
}

MeetingDetector RecorderService::detector() {
    std::lock_guard lock(state_mutex_);
    return state_.detector;
}

}  // namespace kv::recorder
