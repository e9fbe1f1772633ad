#pragma once
// The jobs loop: once a period it asks whether the paired brain owns the jobs and, when it does not, runs the
// enabled local jobs that are due, one after another.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/async.h"
#include "jobs/host.h"
#include "jobs/job_list.h"
#include "jobs/runner.h"

namespace kv::jobs {

// The clock as one tick reads it.
struct TickTime {
    std::uint64_t now = 0;  // Unix seconds, 0 before 1970
    unsigned hour = 0;      // the local wall clock
    unsigned minute = 0;
};

// The system clock and the machine's local time.
TickTime tick_time_now();

// The due jobs of the list, in list order: enabled, and their schedule's test holds at that time. Pure; the
// pointers are valid while the list is held.
std::vector<const Job*> due_jobs(const std::vector<Job>& jobs, std::uint64_t now, unsigned hour, unsigned minute);

struct SchedulerOptions {
    Duration period = std::chrono::seconds(60);  // a new timer after every tick, the first one too
    RunOptions run;
    std::function<TickTime()> clock;  // none: tick_time_now
    std::optional<std::uint64_t> ticks;  // none: for ever; tests and benchmarks stop after so many ticks
};

// The loop; returns only after `options.ticks` ticks, or once `options.run.stop` is raised. Any answer of the brain
// for "jobs", null too, skips a tick; a due job that is still running (started by hand) is skipped.
Task<void> run_scheduler(JobHost& host, JobList& list, SchedulerOptions options = {});

}  // namespace kv::jobs
