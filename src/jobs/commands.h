#pragma once
// The work of the job commands. Whether the paired brain or the local list owns the jobs is decided again on
// every call: any answer to the brain's state "jobs" means the brain's.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "jobs/host.h"
#include "jobs/job_list.h"

namespace kv::jobs {

// The brain's list when its "jobs" answer reads as job records, else a copy of the local list.
std::vector<Job> job_rows(JobHost& host, JobList& list);

// Switches one job: through the brain when it answers for the jobs (then, after `pause`, its list when that
// reads, else the local list is switched as well), otherwise in the local list, saved to jobs.json under the same
// hold of the lock. Errors: the link's text, "нет такой задачи: {id}", or the failed save's text.
std::expected<std::vector<Job>, std::string> toggle_job(JobHost& host, JobList& list, const std::string& id,
                                                        bool enabled,
                                                        std::chrono::milliseconds pause = std::chrono::milliseconds(300));

}  // namespace kv::jobs
