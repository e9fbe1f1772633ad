#include "jobs/job_list.h"

#include <system_error>

#include "base/files.h"
#include "settings/state.h"

namespace kv::jobs {

fs::path jobs_path() { return state_dir() / "jobs.json"; }

std::expected<std::vector<Job>, std::string> load_jobs(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return default_jobs();
    auto body = read_json_file<Jobs>(path);
    if (!body) return std::unexpected(body.error().message());
    return std::move(body->jobs);
}

IoResult<void> save_jobs(const std::vector<Job>& jobs, const fs::path& path) {
    if (path.has_parent_path()) KV_TRY_VOID(create_parent_dirs(path));
    fs::path tmp = path;
    tmp.replace_extension("json.tmp");
    return files::write_atomic(path, tmp, jobs_file_text(jobs));
}

const Job* find_job(const std::vector<Job>& jobs, std::string_view id) {
    for (const Job& job : jobs)
        if (job.id == id) return &job;
    return nullptr;
}

void set_last_run(std::vector<Job>& jobs, std::string_view id, LastRun last) {
    for (Job& job : jobs)
        if (job.id == id) {
            job.last = std::move(last);
            return;
        }
}

bool set_job_enabled(std::vector<Job>& jobs, std::string_view id, bool enabled) {
    for (Job& job : jobs)
        if (job.id == id) {
            job.enabled = enabled;
            return true;
        }
    return false;
}

std::shared_ptr<JobList> JobList::open() {
    auto loaded = load_jobs(jobs_path());
    if (!loaded) return std::make_shared<JobList>(default_jobs(), true);
    return std::make_shared<JobList>(std::move(*loaded));
}

IoResult<void> JobList::Guard::save() {
    fs::path path = jobs_path();
    if (list_->stored_unreadable_) {
        // Until the copy exists the stored file is the only one; better no save than a lost list.
        KV_TRY_VOID(files::copy_aside(path));
        list_->stored_unreadable_ = false;
    }
    return save_jobs(list_->jobs_, path);
}

std::vector<Job> JobList::copy() {
    std::lock_guard l(mutex_);
    return jobs_;
}

}  // namespace kv::jobs
