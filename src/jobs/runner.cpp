#include "jobs/runner.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/local_time.h"
#include "base/text.h"

namespace kv::jobs {

namespace {

constexpr std::size_t kSaidChars = 400;
constexpr std::size_t kAnswerLineChars = 200;

// A blocking host call on the pool, under the run's stop when it has one (else under the pool's own); an exception
// out of it is the run's failure with its description.
template <class F>
Task<std::expected<std::invoke_result_t<F>, std::string>> on_pool(const StopFlag& stop, F f) {
    using R = std::invoke_result_t<F>;
    std::expected<R, std::string> out = std::unexpected(std::string());
    try {
        auto op = spawn_blocking([stop, f = std::move(f)]() mutable {
            if (!stop) return f();
            StopScope scope(stop);
            return f();
        });
        out = co_await std::move(op);
    } catch (const std::exception& e) {
        out = std::unexpected(std::string(e.what()));
    } catch (...) {
        out = std::unexpected(std::string("неизвестный сбой"));
    }
    co_return out;
}

// The answer's first line (one carriage return before its line feed dropped), at most 200 characters of it.
std::string_view first_line(std::string_view answer) {
    auto lf = answer.find('\n');
    if (lf != std::string_view::npos) {
        answer = answer.substr(0, lf);
        if (answer.ends_with('\r')) answer.remove_suffix(1);
    }
    return text::take_chars(answer, kAnswerLineChars);
}

Task<RunOutcome> change_calendar(const std::string& answer, const GoogleOptions& google) {
    auto changes = parse_calendar_changes(answer);
    if (!changes)
        co_return std::unexpected(fmt::format("мозг не вернул изменения календаря. Ответ: {}", first_line(answer)));
    if (changes->empty()) co_return std::string("календарь менять не пришлось");
    auto outcomes = co_await apply_calendar_change(*changes, google);
    std::vector<std::string> done, failed;
    for (auto& o : outcomes) (o ? done : failed).push_back(o ? *o : o.error());
    if (failed.empty()) co_return fmt::format("{}", fmt::join(done, "; "));
    if (done.empty()) co_return std::unexpected(fmt::format("{}", fmt::join(failed, "; ")));
    co_return fmt::format("{}. Не вышло: {}", fmt::join(done, "; "), fmt::join(failed, "; "));
}


// The paired brain first; without its answer in time, the local brain. A quit between the two asks nothing more.
Task<RunOutcome> ask(JobHost& host, const std::string& question, bool strong, std::chrono::seconds wait,
                     const StopFlag& stop) {
    auto paired = co_await on_pool(stop, [&] { return host.ask_brain(question, wait); });
    if (!paired) co_return std::unexpected(paired.error());
    if (*paired) co_return std::move(**paired);
    if (raised(stop)) co_return std::unexpected(std::string(kRunCutByQuit));
    auto local = co_await on_pool(stop, [&] { return host.ask_local(question, strong); });
    if (!local) co_return std::unexpected(local.error());
    co_return std::move(*local);
}

// The jobs running in this process, by their list and id: two runs of one job at once would shoot two paid
// clips or make every calendar change twice.
class RunningJobs {
public:
    bool claim(const JobList* list, const std::string& id) {
        std::lock_guard lock(m_);
        return ids_.emplace(list, id).second;
    }
    void release(const JobList* list, const std::string& id) {
        {
            std::lock_guard lock(m_);
            ids_.erase({list, id});
        }
        ended_.notify_all();
    }
    bool wait_for_none(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_);
        return ended_.wait_for(lock, limit, [&] { return ids_.empty(); });
    }

private:
    std::mutex m_;
    std::condition_variable ended_;
    std::set<std::pair<const JobList*, std::string>> ids_;
};

RunningJobs& running_jobs() {
    static RunningJobs jobs;
    return jobs;
}

// A job's place among the running ones, from its claim to the end of its run, however the run ends.
class RunClaim {
public:
    RunClaim(const JobList* list, std::string id) : list_(list), id_(std::move(id)) {
        held_ = running_jobs().claim(list_, id_);
    }
    ~RunClaim() {
        if (held_) running_jobs().release(list_, id_);
    }
    RunClaim(const RunClaim&) = delete;
    RunClaim& operator=(const RunClaim&) = delete;
    bool held() const { return held_; }

private:
    const JobList* list_;
    std::string id_;
    bool held_ = false;
};

// A video job's unfinished shoot, run on: its outcome; none for every other job and when there is none.
Task<std::optional<RunOutcome>> resume_shoot(JobHost& host, const Job& job, const Config& settings,
                                             const StopFlag& stop) {
    if (job.action != Action::video) co_return std::nullopt;
    auto resumed = co_await on_pool(stop, [&] { return host.resume_clip(settings.data_dir / "video", job); });
    if (!resumed) co_return RunOutcome(std::unexpected(resumed.error()));
    co_return std::move(*resumed);
}

}  // namespace

LastRun last_run_of(const RunOutcome& outcome, std::uint64_t at, std::uint64_t took_s) {
    if (!outcome) return RunFailed{at, outcome.error()};
    return RunOk{at, took_s, std::string(text::take_chars(*outcome, kSaidChars))};
}

Task<RunOutcome> job_question(JobHost& host, const Job& job, const Config& settings, const FactOptions& options) {
    auto op = job_facts(job.context, settings, options);
    JobFacts facts = co_await std::move(op);
    std::string text = job_prompt_text(facts, job.prompt);
    if (job.action == Action::calendar) {
        text += fmt::format("\n\n{}", kCalendarInstruction);
    } else if (job.action == Action::video) {
        auto director = co_await on_pool(options.stop, [&] { return host.director_text(job); });
        if (!director) co_return std::unexpected(director.error());
        text += "\n\n" + *director;
    }
    co_return text;
}

Task<RunOutcome> carry_out(JobHost& host, const Job& job, const Config& settings, const std::string& answer,
                           const GoogleOptions& google, const StopFlag& stop) {
    if (!job.action) co_return answer;
    if (*job.action == Action::calendar) co_return co_await change_calendar(answer, google);
    auto clip = co_await on_pool(stop, [&] { return host.clip_from_theme(settings.data_dir / "video", answer, job); });
    if (!clip) co_return std::unexpected(clip.error());
    co_return std::move(*clip);
}

Task<JobRun> run_job(JobHost& host, JobList& list, std::string id, RunOptions options) {
    const RunClaim claim(&list, id);
    if (!claim.held()) co_return JobRun::already_running;
    std::optional<Job> found;
    {
        auto jobs = list.lock();
        if (const Job* j = find_job(*jobs, id)) found = *j;
    }
    if (!found) co_return JobRun::unknown;
    const Job job = std::move(*found);
    const auto started = std::chrono::steady_clock::now();
    const StopFlag stop = options.stop;
    if (!options.facts.stop) options.facts.stop = stop;

    RunOutcome outcome = std::unexpected(std::string());
    auto got = co_await on_pool(stop, [&] { return host.config(); });
    std::expected<Config, std::string> settings = got ? std::move(*got) : std::unexpected(got.error());
    std::optional<RunOutcome> resumed;
    if (settings) {
        // The paid takes of a shoot cut off are collected before anything new is asked; the next run asks afresh.
        auto op = resume_shoot(host, job, *settings, stop);
        resumed = co_await std::move(op);
    }
    if (!settings) {
        outcome = std::unexpected(settings.error());
    } else if (resumed) {
        outcome = std::move(*resumed);
    } else {
        RunOutcome question = std::unexpected(std::string());
        try {
            auto op = job_question(host, job, *settings, options.facts);
            question = co_await std::move(op);
        } catch (const std::exception& e) {
            // The readers answer with texts; a breakdown in them still ends in a recorded outcome.
            question = std::unexpected(std::string(e.what()));
        }
        if (!question) {
            outcome = std::unexpected(question.error());
        } else {
            auto answer = co_await ask(host, *question, job.strong, options.brain_wait, stop);
            if (!answer) outcome = std::unexpected(answer.error());
            else outcome = co_await carry_out(host, job, *settings, *answer, options.google, stop);
        }
    }
    // Whatever the wait the quit ended said of it (a mail read, the brain, a shoot), the run was cut off.
    if (!outcome && raised(stop)) outcome = std::unexpected(std::string(kRunCutByQuit));

    const std::uint64_t at = options.unix_now ? options.unix_now() : unix_now_clamped();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    auto jobs = list.lock();
    set_last_run(*jobs, job.id, last_run_of(outcome, at, static_cast<std::uint64_t>(took.count())));
    // A failed save is dropped: the outcome stays in the list and reaches the file with the next save.
    (void)jobs.save();
    co_return JobRun::done;
}

bool wait_for_runs_to_end(std::chrono::milliseconds limit) { return running_jobs().wait_for_none(limit); }

}  // namespace kv::jobs
