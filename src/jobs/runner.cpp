#include "jobs/runner.h"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"

namespace kv::jobs {

namespace {

constexpr std::size_t kSaidChars = 400;
constexpr std::size_t kAnswerLineChars = 200;

std::uint64_t system_unix_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A blocking host call on the pool; an exception out of it is the run's failure with its description.
template <class F>
Task<std::expected<std::invoke_result_t<F>, std::string>> on_pool(F f) {
    using R = std::invoke_result_t<F>;
    std::expected<R, std::string> out = std::unexpected(std::string());
    try {
        auto op = spawn_blocking(std::move(f));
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

// The paired brain first; without its answer in time, the local brain.
Task<RunOutcome> ask(JobHost& host, const std::string& question, bool strong, std::chrono::seconds wait) {
    auto paired = co_await on_pool([&] { return host.ask_brain(question, wait); });
    if (!paired) co_return std::unexpected(paired.error());
    if (*paired) co_return std::move(**paired);
    auto local = co_await on_pool([&] { return host.ask_local(question, strong); });
    if (!local) co_return std::unexpected(local.error());
    co_return std::move(*local);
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
        auto director = co_await on_pool([&] { return host.director_text(job); });
        if (!director) co_return std::unexpected(director.error());
        text += "\n\n" + *director;
    }
    co_return text;
}

Task<RunOutcome> carry_out(JobHost& host, const Job& job, const Config& settings, const std::string& answer,
                           const GoogleOptions& google) {
    if (!job.action) co_return answer;
    if (*job.action == Action::calendar) co_return co_await change_calendar(answer, google);
    auto clip = co_await on_pool([&] { return host.clip_from_theme(settings.data_dir / "video", answer, job.world); });
    if (!clip) co_return std::unexpected(clip.error());
    co_return std::move(*clip);
}

Task<void> run_job(JobHost& host, JobList& list, std::string id, RunOptions options) {
    std::optional<Job> found;
    {
        auto jobs = list.lock();
        if (const Job* j = find_job(*jobs, id)) found = *j;
    }
    if (!found) co_return;
    const Job job = std::move(*found);
    const auto started = std::chrono::steady_clock::now();

    RunOutcome outcome = std::unexpected(std::string());
    auto settings = co_await on_pool([&] { return host.config(); });
    if (!settings) {
        outcome = std::unexpected(settings.error());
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
            auto answer = co_await ask(host, *question, job.strong, options.brain_wait);
            if (!answer) outcome = std::unexpected(answer.error());
            else outcome = co_await carry_out(host, job, *settings, *answer, options.google);
        }
    }

    const std::uint64_t at = options.unix_now ? options.unix_now() : system_unix_now();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    auto jobs = list.lock();
    set_last_run(*jobs, job.id, last_run_of(outcome, at, static_cast<std::uint64_t>(took.count())));
    // A failed save is dropped: the outcome stays in the list and reaches the file with the next save.
    (void)jobs.save();
}

}  // namespace kv::jobs
