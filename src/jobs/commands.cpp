#include "jobs/commands.h"

#include <thread>

#include <fmt/format.h>

namespace kv::jobs {

namespace {

std::optional<std::vector<Job>> brain_list(JobHost& host) {
    auto answer = host.brain_state("jobs");
    if (!answer) return std::nullopt;
    return read_job_list(*answer);
}

}  // namespace

std::vector<Job> job_rows(JobHost& host, JobList& list) {
    if (auto theirs = brain_list(host)) return std::move(*theirs);
    return list.copy();
}

std::expected<std::vector<Job>, std::string> toggle_job(JobHost& host, JobList& list, const std::string& id,
                                                        bool enabled, std::chrono::milliseconds pause) {
    if (host.brain_state("jobs")) {
        if (auto sent = host.brain_command(fmt::format("job:{}", id), enabled ? "on" : "off"); !sent)
            return std::unexpected(sent.error());
        // Give the brain a moment to apply it before its list is read back.
        std::this_thread::sleep_for(pause);
        if (auto theirs = brain_list(host)) return std::move(*theirs);
        // The brain took the command but its list cannot be read back: switch the local one too.
    }
    auto held = list.lock();
    if (!set_job_enabled(*held, id, enabled)) return std::unexpected(fmt::format("нет такой задачи: {}", id));
    if (auto saved = held.save(); !saved) return std::unexpected(saved.error().message());
    return *held;
}

}  // namespace kv::jobs
