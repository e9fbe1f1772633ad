#pragma once
// The processing worker: every finished recording through encode, transcribe and summarize, one stage at a
// time, with the meetings database as the job queue. Runs on the one thread "pipeline".
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/threads.h"
#include "processing/peer_hook.h"
#include "processing/transcribe_stage.h"
#include "store/meetings.h"

namespace kv::processing {

struct DeferredJob {
    std::string meeting_id;
    store::Stage stage = store::Stage::transcribe;
    std::chrono::steady_clock::time_point since;
};

// The worker's limits; tests shorten the waits and drive the clock.
struct WorkerTiming {
    std::uint32_t max_attempts = 3;
    std::chrono::seconds defer_for{180};   // how long a job held by the Mac is passed over
    std::chrono::milliseconds idle{5000};  // the pause after a turn that found no job
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class Worker {
public:
    explicit Worker(std::shared_ptr<store::MeetingStore> store, WorkerTiming timing = {});

    Worker& with_data_dir(std::filesystem::path folder);
    Worker& with_hook(std::shared_ptr<PeerHook> hook);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    std::shared_ptr<PeerHook> hook() const { return hook_; }
    store::MeetingStore& store() const { return *store_; }
    const WorkerTiming& timing() const { return timing_; }

    // Jobs passed over now (for tests and the interface's view of the worker).
    std::vector<store::Job> deferred_jobs();

private:
    friend bool run_next_stage(Worker& worker);
    std::shared_ptr<store::MeetingStore> store_;
    WorkerTiming timing_;
    std::filesystem::path data_dir_;
    std::shared_ptr<PeerHook> hook_;
    std::mutex deferred_mutex_;  // guards deferred_
    std::vector<DeferredJob> deferred_;
    // The last failure said of the stage that failed last ("meeting id/stage", its text and when): its next
    // attempts, run at once, fail the same way and are not said again; a retry asked later is. Touched only by
    // run_next_stage.
    std::string failed_stage_;
    std::string failed_text_;
    std::chrono::steady_clock::time_point failed_at_{};
};

// The file in the recordings folder whose lock makes one worker the only one processing its meetings.
inline constexpr std::string_view kWorkerLockName = ".korvane-worker.lock";

// Scan, then one job; the idle pause after a turn without one. Only while this worker holds the lock of the
// recordings folder: another Korvane processing the same folder would encode the same meeting into the same files,
// so without the lock it waits, trying again after each pause. Returns once `stop` is set, without waiting out
// the stage that runs: its programs are killed and its requests ended, and the stage stays "running" with no
// output of its own, for `requeue_running` at the next start.
void worker_loop(Worker& worker, const std::filesystem::path& recordings, const StopFlag& stop);

// Imports every readable meeting folder (folder_scan.h keeps what the idle scan has imported); the number
// imported, or the error of listing the folder.
std::expected<std::size_t, std::error_code> scan_meeting_folders(Worker& worker, const std::filesystem::path& recordings);

// True when a job was taken and its stage ran, whatever its outcome. A stage ended by the stop of the thread's
// StopScope is recorded neither done nor failed.
bool run_next_stage(Worker& worker);

// After a summary: the meeting's raw tracks, 16 kHz copies and partial MP3 files go.
void free_raw_audio(Worker& worker, const std::string& meeting_id);

// The note of a job the Mac holds: "расшифровка идёт на маке: {} мин записи, это примерно {} мин работы".
std::string deferral_note(std::int64_t started_at, std::optional<std::int64_t> finished_at);

// "«сведение»", "«расшифровка»", "«саммари»", as the recorder screen names the stages.
std::string_view stage_title(store::Stage stage);

}  // namespace kv::processing
