#include "jobs/scheduler.h"

#include <chrono>
#include <exception>
#include <string>
#include <variant>

#include "base/local_time.h"

namespace kv::jobs {

namespace {

constexpr std::uint64_t kDailyGap = 6 * 3600;  // a daily job never runs twice within this
constexpr unsigned kDailyWindow = 5;           // minutes from its start

std::uint64_t elapsed_since(const LastRun& last, std::uint64_t now) {
    // A run the quit cut off never finished: it is due again as if it had not begun, so the next start takes it up.
    const auto* failed = std::get_if<RunFailed>(&last);
    const std::uint64_t at = failed && failed->error == kRunCutByQuit ? 0 : ended_at(last).value_or(0);
    return at > now ? 0 : now - at;
}

bool is_due(const Job& job, std::uint64_t now, unsigned hour, unsigned minute) {
    if (!job.enabled) return false;
    const std::uint64_t elapsed = elapsed_since(job.last, now);
    if (auto* every = std::get_if<EveryHours>(&job.schedule))
        return elapsed >= std::uint64_t{every->hours} * 3600;
    const Daily& daily = std::get<Daily>(job.schedule);
    return hour == daily.hour && minute >= daily.minute && std::uint64_t{minute} < std::uint64_t{daily.minute} + kDailyWindow &&
           elapsed > kDailyGap;
}

// Whether the brain answers for the jobs; a host that breaks down counts as no answer, so local jobs still run.
Task<bool> brain_owns_jobs(JobHost& host) {
    try {
        auto op = spawn_blocking([&host] { return host.brain_state("jobs"); });
        auto answer = co_await std::move(op);
        co_return answer.has_value();
    } catch (...) {
        co_return false;
    }
}

}  // namespace

TickTime tick_time_now() {
    const std::int64_t s = unix_now();
    TickTime t;
    t.now = s < 0 ? 0 : static_cast<std::uint64_t>(s);
    LocalDateTime local = LocalZone::machine().to_local(s);
    t.hour = local.hour;
    t.minute = local.minute;
    return t;
}

std::vector<const Job*> due_jobs(const std::vector<Job>& jobs, std::uint64_t now, unsigned hour, unsigned minute) {
    std::vector<const Job*> due;
    for (const Job& job : jobs)
        if (is_due(job, now, hour, minute)) due.push_back(&job);
    return due;
}

Task<void> run_scheduler(JobHost& host, JobList& list, SchedulerOptions options) {
    for (std::uint64_t tick = 0; !options.ticks || tick < *options.ticks; ++tick) {
        co_await sleep_for(options.period);
        if (raised(options.run.stop)) co_return;
        if (co_await brain_owns_jobs(host)) continue;
        const TickTime t = options.clock ? options.clock() : tick_time_now();
        std::vector<std::string> ids;
        {
            auto jobs = list.lock();
            for (const Job* job : due_jobs(*jobs, t.now, t.hour, t.minute)) ids.push_back(job->id);
        }
        for (const std::string& id : ids) {
            // After a quit no run begins: it would only be recorded as cut off.
            if (raised(options.run.stop)) co_return;
            // A named operation: GCC 12 destroys temporaries of a co_await twice. A job still running from a
            // job_run is skipped: run_job does nothing for it.
            auto run = run_job(host, list, id, options.run);
            try {
                co_await std::move(run);
            } catch (...) {
                // A run records its own failures; whatever escapes it must not end the loop.
            }
        }
    }
}

}  // namespace kv::jobs
