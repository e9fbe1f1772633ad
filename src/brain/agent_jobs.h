#pragma once
// The agent runtime's own scheduled jobs, read through its command-line tool for the jobs screen. Nothing here
// fails: whatever goes wrong, the list is empty. Calls block; run them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace kv {

struct AgentJob {
    std::string id;
    std::string name;                  // the id when the runtime gives no name
    bool enabled = true;
    std::string kind;                  // the schedule's kind as the runtime names it; empty when it does not say
    std::optional<std::uint64_t> next; // Unix seconds of the next run
    std::string last;                  // the last run's outcome as the runtime names it; empty when it does not say
    bool operator==(const AgentJob&) const = default;
};

// How long the job list may take before the tool's tree is killed.
inline constexpr std::chrono::milliseconds kCronListLimit{20000};

// Runs `node <runtime>/brain/…/openquobb.mjs --profile <profile> cron list [--token T] --json` with node from the
// runtime folder only; no node, no script, a failed start, a time-out or unusable output give the empty list.
std::vector<AgentJob> list_cron_jobs(const std::filesystem::path& runtime, std::string_view profile,
                                     std::chrono::milliseconds limit = kCronListLimit);
// The child's standard output (empty when it is not UTF-8), whatever its exit status; none when it cannot start
// or is still running at the limit (its tree is then killed).
std::optional<std::string> run_with_timeout(process::Command cmd, std::chrono::milliseconds limit);
// The jobs of the one JSON object starting at the first "{" of the output (only white space may follow it).
std::vector<AgentJob> parse_cron_list(std::string_view output);
std::optional<AgentJob> agent_job_from_json(const json::Value& element);

// One schedule as the paired brain reports it, read strictly: an object (unknown keys skipped, a repeated key
// refused) or an array of 3 to 6 values in field order; `kind` and `last` default to empty and `next` to none,
// a value of another type (a null text, a negative or fractional `next`) refuses it.
json::Result<AgentJob> read_agent_job(const json::Value& v);
// The brain's list; none when it is not an array or any element is refused.
std::optional<std::vector<AgentJob>> read_agent_jobs(const json::Json& value);

// {"id","name","enabled","kind","next","last"} in that order, `next` a number or null.
json::Json agent_job_to_json(const AgentJob& job);
json::Json agent_jobs_to_json(const std::vector<AgentJob>& jobs);

}  // namespace kv
