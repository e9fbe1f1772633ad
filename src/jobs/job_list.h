#pragma once
// jobs.json and the one in-memory job list that the scheduler, the runner and the job commands share. The list
// is read once at start and never reloaded; every change is followed, under the same hold of the lock, by a save
// of the whole list.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jobs/records.h"

namespace kv::jobs {

namespace fs = std::filesystem;

// <state folder>/jobs.json, computed afresh on every call.
fs::path jobs_path();

// The stored list: the built-in jobs when the file does not exist; the reader's text when the file cannot be
// read, is not UTF-8, is not one `Jobs` object (byte-order marks before it skipped) or any record is refused.
std::expected<std::vector<Job>, std::string> load_jobs(const fs::path& path);

// Writes the whole list as jobs.json's pretty text through "<path without extension>.json.tmp", creating the
// folder first. The error is the failed step's system text.
IoResult<void> save_jobs(const std::vector<Job>& jobs, const fs::path& path);

// The first job whose id equals `id` byte for byte, or nullptr; valid while the list is held.
const Job* find_job(const std::vector<Job>& jobs, std::string_view id);
// The first job of that id gets `last`; no such job: nothing changes.
void set_last_run(std::vector<Job>& jobs, std::string_view id, LastRun last);
// Switches the first job of that id; false, changing nothing, when there is none.
bool set_job_enabled(std::vector<Job>& jobs, std::string_view id, bool enabled);

class JobList {
public:
    // `stored_unreadable`: a jobs.json exists that did not load; it is copied aside before the first save.
    explicit JobList(std::vector<Job> jobs = {}, bool stored_unreadable = false)
        : jobs_(std::move(jobs)), stored_unreadable_(stored_unreadable) {}

    // The application's list from jobs.json at `jobs_path()`, the built-in jobs when it cannot be read; the
    // failure is not reported and nothing is written.
    static std::shared_ptr<JobList> open();

    // The list for one short step; never held across a wait on the network or a child.
    class Guard {
    public:
        std::vector<Job>& operator*() { return list_->jobs_; }
        std::vector<Job>* operator->() { return &list_->jobs_; }
        // `save_jobs` of the held list to `jobs_path()`. A stored file that did not load at start is first
        // copied to "jobs.json.unreadable", so one typo there never costs the user the list they wrote.
        IoResult<void> save();

    private:
        friend class JobList;
        explicit Guard(JobList* list) : list_(list), lock_(list->mutex_) {}
        JobList* list_;
        std::unique_lock<std::mutex> lock_;
    };

    Guard lock() { return Guard(this); }
    std::vector<Job> copy();

private:
    std::mutex mutex_;  // guards both fields
    std::vector<Job> jobs_;
    bool stored_unreadable_;
};

}  // namespace kv::jobs
