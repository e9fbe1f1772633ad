#pragma once
// The scheduled job and its two tagged values (when it is due, how its last run ended), with their JSON form:
// the same reader serves jobs.json and the job list a paired brain reports; two writers (pretty for the file,
// compact for the command answers) give the same keys in the same order.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace kv::jobs {

struct Daily {
    std::uint32_t hour = 0;
    std::uint32_t minute = 0;
    bool operator==(const Daily&) const = default;
};
struct EveryHours {
    std::uint32_t hours = 0;
    bool operator==(const EveryHours&) const = default;
};
// Tag "kind": "daily" or "every-hours".
using Schedule = std::variant<Daily, EveryHours>;

struct NeverRun {
    bool operator==(const NeverRun&) const = default;
};
struct RunOk {
    std::uint64_t at = 0;      // Unix seconds at which the run ended
    std::uint64_t took_s = 0;
    std::string said;          // may be absent on reading
    bool operator==(const RunOk&) const = default;
};
struct RunFailed {
    std::uint64_t at = 0;
    std::string error;
    bool operator==(const RunFailed&) const = default;
};
// Tag "state": "never", "ok" or "failed".
using LastRun = std::variant<NeverRun, RunOk, RunFailed>;
// When the last run ended (its `at`); none for a job that never ran.
std::optional<std::uint64_t> ended_at(const LastRun& r);

// Facts gathered for a job's prompt.
enum class Context { calendar, mail };
// What is done with the brain's answer.
enum class Action { video, calendar };

struct Job {
    std::string id;
    std::string name;
    std::string prompt;
    Schedule schedule;
    std::vector<Context> context;
    std::optional<Action> action;
    bool strong = false;
    std::optional<std::string> world;
    bool enabled = false;
    LastRun last;

    bool operator==(const Job&) const = default;
    static json::Result<Job> decode(const json::Value& v);
};

// The body of jobs.json: {"jobs": [...]}; a missing list is an empty one.
struct Jobs {
    std::vector<Job> jobs;
    static json::Result<Jobs> decode(const json::Value& v);
};

// The written forms, keys in their fixed order.
json::Json to_json(const Schedule& s);
json::Json to_json(const LastRun& r);
json::Json to_json(const Job& job);
json::Json to_json(const std::vector<Job>& jobs);  // a JSON array
// jobs.json's text: two-space indent, no line break at the end.
std::string jobs_file_text(const std::vector<Job>& jobs);

// A list of job records as another side sent it; none when it is not an array or any element is refused.
std::optional<std::vector<Job>> read_job_list(const json::Json& value);

// The four built-in jobs, all off, in their fixed order.
std::vector<Job> default_jobs();

}  // namespace kv::jobs

namespace kv::json {
template <>
struct Decoder<jobs::Schedule> {
    static Result<jobs::Schedule> decode(const Value& v);
};
template <>
struct Decoder<jobs::LastRun> {
    static Result<jobs::LastRun> decode(const Value& v);
};
template <>
struct Decoder<jobs::Context> {
    static Result<jobs::Context> decode(const Value& v);
};
template <>
struct Decoder<jobs::Action> {
    static Result<jobs::Action> decode(const Value& v);
};
}  // namespace kv::json
