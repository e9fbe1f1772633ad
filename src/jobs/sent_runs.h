#pragma once
// Runs of «Запустить сейчас» handed to the paired mac whose outcome has not come back. Each is kept with the time it
// was sent in <state folder>/jobs_sent.json, so a reload of the page and a restart of the application still show
// it, until the mac's own job list shows the run's outcome, whether or not that list read when the run was sent.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "jobs/records.h"

namespace kv::jobs {

namespace fs = std::filesystem;

// <state folder>/jobs_sent.json, computed afresh on every call.
fs::path sent_runs_path();

struct SentRun {
    std::uint64_t at = 0;           // Unix seconds at which the mac took the run
    std::optional<LastRun> before;  // the job's outcome in the mac's list then; none when that list did not read
    bool operator==(const SentRun&) const = default;
    static json::Result<SentRun> decode(const json::Value& v);
};

// Whether the mac's listing of a job shows the outcome of the run sent: another outcome than the one it had when the
// run was sent, or, that one not known, an outcome that ended no earlier than the run was sent.
bool run_came_back(const SentRun& sent, const LastRun& listed);

// The file's text and its reader (a file that does not exist holds no run): {"runs": {"<job id>": {"at": …, "before": <LastRun> | null}}}.
std::string sent_runs_text(const std::map<std::string, SentRun>& runs);
std::expected<std::map<std::string, SentRun>, std::string> read_sent_runs(const fs::path& file);

class SentRuns {
public:
    // The runs of `path`, read on first use; a file that does not read is copied aside before the first save, so a
    // cut file is never taken for "nothing sent" and overwritten.
    explicit SentRuns(fs::path path = {}) : path_(std::move(path)) {}

    // The run of `id` the mac has just taken, replacing one sent before; saved at once.
    IoResult<void> mark(const std::string& id, std::uint64_t at, std::optional<LastRun> before);
    // The run of `id` no longer out (it ran here instead); saved when there was one.
    IoResult<void> forget(const std::string& id);
    // When each job of `rows` was sent, for the jobs with a run still out. `from_mac`: the rows are the mac's own
    // list, so a run whose outcome it shows has come back, and one of a job the mac no longer lists never will:
    // both are forgotten (and the file saved). This machine's list says nothing of the mac's runs.
    std::map<std::string, std::uint64_t> sent_at(const std::vector<Job>& rows, bool from_mac);

private:
    void load_locked();
    IoResult<void> save_locked();
    fs::path file() const;

    std::mutex mutex_;  // guards every field below
    fs::path path_;
    bool loaded_ = false;
    bool unreadable_ = false;
    std::map<std::string, SentRun> runs_;
};

}  // namespace kv::jobs
