#pragma once
// One run of a local job from start to end: its facts, the prompt, the brain's answer, the job's action on it,
// and the outcome recorded as the job's last run in jobs.json.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/async.h"
#include "jobs/facts.h"
#include "jobs/gcal.h"
#include "jobs/host.h"
#include "jobs/job_list.h"

namespace kv::jobs {

struct RunOptions {
    std::chrono::seconds brain_wait{600};  // how long the paired brain may take before the local one is asked
    FactOptions facts;  // its stop, when none of its own: the run's
    // The application's quit: every wait of the run (the facts, the asks, the action) ends with it, and a run it
    // cut off is recorded as such. None: only the blocking pool's own stop ends them.
    StopFlag stop;
    GoogleOptions google;
    std::function<std::uint64_t()> unix_now;  // the system clock as Unix seconds; none: the real one
};

// The success or failure text of a run.
using RunOutcome = std::expected<std::string, std::string>;

// The error of a run the application's quit cut off: the job did not fail, Korvane was closing.
inline constexpr std::string_view kRunCutByQuit = kStoppedByQuit;

// The outcome as the job's last run: `said` is the first 400 characters of a success, a failure is kept whole.
LastRun last_run_of(const RunOutcome& outcome, std::uint64_t at, std::uint64_t took_s);

// The text sent to the brain for the job: its prompt with the facts, then the action's instructions; a failure
// only when the host broke down making the director's instructions.
// The host's part runs under the facts' stop.
Task<RunOutcome> job_question(JobHost& host, const Job& job, const Config& settings, const FactOptions& options);

// What the job's action makes of the brain's answer; the host's part runs under `stop`.
Task<RunOutcome> carry_out(JobHost& host, const Job& job, const Config& settings, const std::string& answer,
                           const GoogleOptions& google, const StopFlag& stop = nullptr);

// How a call of run_job ended.
enum class JobRun {
    done,             // the job ran and its outcome is recorded
    already_running,  // a run of the same job of the list was going on: nothing was done
    unknown,          // no job has that id: nothing was done
};

// Runs the first job of that id, whether it is switched on or not, and records its outcome; an id no job has runs
// nothing. One job of a list runs once at a time in this process: a call while it runs does nothing. A video job
// whose earlier shoot was cut off resumes that shoot instead of asking the brain; the run after it asks afresh.
// Never fails: every failure is the recorded outcome (a failed save of jobs.json is dropped, the outcome stays in
// the list). Every host call runs on the blocking pool, under `options.stop`. A run that fails once that stop is
// raised was cut off by it: its outcome is kRunCutByQuit, whatever the wait it was in said.
Task<JobRun> run_job(JobHost& host, JobList& list, std::string id, RunOptions options = {});

// Waits until no run of any list is going on in this process, at most `limit`; false when one still runs. The way
// out waits here for the runs a quit cut off to record it.
bool wait_for_runs_to_end(std::chrono::milliseconds limit);

}  // namespace kv::jobs
