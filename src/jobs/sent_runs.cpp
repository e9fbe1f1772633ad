#include "jobs/sent_runs.h"

#include <system_error>

#include "base/files.h"
#include "jobs/job_list.h"
#include "settings/state.h"

namespace kv::jobs {

namespace {

struct SentRunsFile {
    std::map<std::string, SentRun> runs;
    static json::Result<SentRunsFile> decode(const json::Value& v) {
        SentRunsFile f;
        json::Fields fields(v, "struct SentRuns");
        fields.optional("runs", f.runs);
        KV_TRY_VOID(fields.finish());
        return f;
    }
};

}  // namespace

fs::path sent_runs_path() { return state_dir() / "jobs_sent.json"; }

json::Result<SentRun> SentRun::decode(const json::Value& v) {
    SentRun run;
    json::Fields f(v, "struct SentRun");
    f.required("at", run.at).optional("before", run.before);
    KV_TRY_VOID(f.finish());
    return run;
}

bool run_came_back(const SentRun& sent, const LastRun& listed) {
    if (sent.before) return listed != *sent.before;
    auto end = ended_at(listed);
    return end && *end >= sent.at;
}

std::string sent_runs_text(const std::map<std::string, SentRun>& runs) {
    json::Json list = json::Json::object();
    for (const auto& [id, run] : runs) {
        json::Json o = json::Json::object();
        o["at"] = run.at;
        o["before"] = run.before ? to_json(*run.before) : json::Json(nullptr);
        list[id] = std::move(o);
    }
    json::Json body = json::Json::object();
    body["runs"] = std::move(list);
    // The ids came through the strict reader of a job list, so every text is valid UTF-8.
    auto text = json::to_pretty(body);
    return text ? std::move(*text) : std::string();
}

std::expected<std::map<std::string, SentRun>, std::string> read_sent_runs(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return std::map<std::string, SentRun>{};
    auto body = read_json_file<SentRunsFile>(file);
    if (!body) return std::unexpected(body.error().message());
    return std::move(body->runs);
}

fs::path SentRuns::file() const { return path_.empty() ? sent_runs_path() : path_; }

void SentRuns::load_locked() {
    if (loaded_) return;
    loaded_ = true;
    auto runs = read_sent_runs(file());
    if (runs) {
        runs_ = std::move(*runs);
    } else {
        unreadable_ = true;
    }
}

IoResult<void> SentRuns::save_locked() {
    const fs::path path = file();
    if (unreadable_) {
        KV_TRY_VOID(files::copy_aside(path));
        unreadable_ = false;
    }
    KV_TRY_VOID(create_parent_dirs(path));
    return files::write_atomic(path, sent_runs_text(runs_));
}

IoResult<void> SentRuns::mark(const std::string& id, std::uint64_t at, std::optional<LastRun> before) {
    std::lock_guard l(mutex_);
    load_locked();
    runs_[id] = SentRun{at, std::move(before)};
    return save_locked();
}

IoResult<void> SentRuns::forget(const std::string& id) {
    std::lock_guard l(mutex_);
    load_locked();
    if (runs_.erase(id) == 0) return {};
    return save_locked();
}

std::map<std::string, std::uint64_t> SentRuns::sent_at(const std::vector<Job>& rows, bool from_mac) {
    std::lock_guard l(mutex_);
    load_locked();
    std::map<std::string, std::uint64_t> out;
    bool changed = false;
    for (auto it = runs_.begin(); it != runs_.end();) {
        const Job* job = find_job(rows, it->first);
        if (from_mac && (!job || run_came_back(it->second, job->last))) {
            it = runs_.erase(it);
            changed = true;
            continue;
        }
        if (job) out[it->first] = it->second.at;
        ++it;
    }
    // A save that fails leaves the runs forgotten in memory only: the next listing shows the same, and a restart
    // forgets them again from the mac's list.
    if (changed) (void)save_locked();
    return out;
}

}  // namespace kv::jobs
