#pragma once
// The one shared handle through which the application records meetings: the running capture, the status the
// interface reads, the recent recordings and the meeting detector, behind the lock "состояние рекордера"; the
// recordings folder behind its own lock "каталог записей", always taken after the state's. The thread
// "recorder-watch" lets the detector decide every 3 s and stops any recording after three hours.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/threads.h"
#include "platform/audio.h"
#include "recorder/capture.h"
#include "recorder/detection.h"
#include "recorder/meeting.h"

namespace kv::recorder {

// What the interface is shown of the recorder.
struct RecorderStatus {
    enum class State { off, watching, recording, broken };
    State state = State::off;
    std::string path;    // recording: the meeting folder
    double seconds = 0;  // recording: seconds of audio captured so far
    Trigger trigger;     // recording: why it started
    std::string reason;  // broken: the text of the failed start or stop

    static RecorderStatus off() { return {}; }
    static RecorderStatus watching() { return {State::watching, {}, 0, {}, {}}; }
    static RecorderStatus recording(std::string path, double seconds, Trigger trigger) {
        return {State::recording, std::move(path), seconds, std::move(trigger), {}};
    }
    static RecorderStatus broken(std::string reason) { return {State::broken, {}, 0, {}, std::move(reason)}; }

    // {"state":"off"}, {"state":"watching"}, {"state":"recording","path":…,"seconds":0.0,"trigger":…},
    // {"state":"broken","reason":…}.
    json::Json to_json() const;
    bool operator==(const RecorderStatus&) const = default;
};

// A running recording as the service holds it; the capture session of the sound server is the real one.
class Recording {
public:
    virtual ~Recording() = default;
    virtual const Meeting& meeting() const = 0;
    virtual const fs::path& folder() const = 0;
    // The most frames any track has written so far.
    virtual std::uint64_t max_frames() const = 0;
    // What is wrong while the recording goes on (the system sound is not being recorded), if anything.
    virtual std::optional<std::string> problem() const = 0;
    // Stops the capture, waits for its threads and writes the final record.
    virtual RecorderResult<Meeting> finish() = 0;
};

using StartCapture =
    std::function<RecorderResult<std::unique_ptr<Recording>>(const fs::path& recordings, Trigger, const CaptureConfig&)>;

// Recordings captured from `audio` (the sound server of this machine when empty).
StartCapture capture_from(std::shared_ptr<platform::audio::AudioSystem> audio = {});

struct RecorderTimes {
    std::chrono::milliseconds step{3000};  // between two watch steps
    std::chrono::seconds cap{10800};       // the longest recording, counted in whole seconds
    std::chrono::milliseconds hold{25000};  // the detector's hold
    std::chrono::milliseconds idle{90000};  // the detector's idle time
};

struct RecorderEnv {
    StartCapture capture;                                       // empty: capture from the sound server
    std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
    RecorderTimes times;
};

inline constexpr std::string_view kServiceTarget = "korvane_recorder::service";
inline constexpr std::size_t kRecentLimit = 50;
inline constexpr std::string_view kBusyFolderText = "Идёт запись — каталог можно сменить после её окончания.";
// The file in the recordings folder whose lock makes one recorder its only writer.
inline constexpr std::string_view kFolderLockName = ".korvane-recorder.lock";
inline constexpr std::string_view kFolderTakenText = "каталог записей занят другой Korvane — здесь она не записывает";

class RecorderService : public std::enable_shared_from_this<RecorderService> {
public:
    // Status off, the interrupted recordings of `folder` as the recent ones; starts no thread. The folder is
    // created for its lock, taken before anything in it is read and held while the service lives: without it the
    // service recovers nothing and records nothing, its status says why, and each start tries to take it again.
    static std::shared_ptr<RecorderService> create(fs::path folder, CaptureConfig config, RecorderEnv env = {});

    // Status watching, then the thread "recorder-watch" on `threads`, which ends once the service is shut down
    // (or the threads are stopped); false when no thread could be made.
    bool start_watching(std::unique_ptr<MeetingProbe> probe, LongThreads& threads);
    // One step of the watch: the detector decides, and a start, a stop or the three-hour cap follows. False, doing
    // nothing, once the service is shut down.
    bool watch_step(MeetingProbe& probe);

    // Marks the detector active and manual, then starts a recording by hand (none when one runs already).
    void record_now();
    // Resets the detector, then stops the running recording; its final record, or none.
    std::optional<Meeting> stop_recording();
    // The stored status; while recording, with the seconds captured so far.
    RecorderStatus status();
    // Newest first, at most 50.
    std::vector<Meeting> recent_meetings();
    fs::path folder();
    // Refused while recording, with "каталог недоступен: …" when the folder cannot be created, or when another
    // recorder holds it.
    std::expected<void, std::string> set_folder(const fs::path& folder);
    // Stops the watch at its next step and any recording, then status off. Does not wait for the watch thread.
    void shutdown();

    // A copy of the detector, for tests.
    MeetingDetector detector();

    RecorderService(fs::path folder, CaptureConfig config, RecorderEnv env);

private:
    // The lock of `folder`, or the reason it could not be had.
    static std::expected<files::LockFile, std::string> lock_folder(const fs::path& folder);
    void start(Trigger trigger);
    std::optional<Meeting> stop();
    void watch_loop(MeetingProbe& probe);

    struct State {
        std::unique_ptr<Recording> current;
        std::chrono::steady_clock::time_point started{};  // of `current`
        bool problem_told = false;                         // the current recording's problem is in the log
        // A stop is finishing its recording outside the lock: starts and stops wait until it is recorded.
        bool finishing = false;
        // A start is reaching the sound server outside the lock: starts and stops wait until it is decided.
        bool starting = false;
        RecorderStatus status;
        std::vector<Meeting> recent;
        MeetingDetector detector;
        // The lock of the recordings folder; without it, why it is missing.
        std::optional<files::LockFile> folder_lock;
        std::string lock_problem;
    };

    std::mutex state_mutex_;  // "состояние рекордера"
    std::condition_variable finished_;
    State state_;
    StopFlag stop_ = make_stop_flag();
    std::mutex watch_mutex_;  // the watch thread's wait between steps
    std::condition_variable watch_wake_;
    std::mutex folder_mutex_;  // "каталог записей"
    fs::path folder_;
    const CaptureConfig config_;
    StartCapture capture_;
    std::function<std::chrono::steady_clock::time_point()> clock_;
    RecorderTimes times_;
};

}  // namespace kv::recorder
