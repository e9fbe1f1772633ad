#include "shell/job_commands.h"

#include <stdexcept>

#include "brain/agent_jobs.h"
#include "jobs/commands.h"
#include "jobs/job_list.h"
#include "jobs/runner.h"
#include "settings/paths.h"
#include "settings/state.h"
#include "shell/app_handle.h"
#include "shell/app_state.h"
#include "shell/services.h"
#include "video/clip_from_answer.h"
#include "video/job_shoot.h"
#include "video/director.h"
#include "worlds/commands.h"
#include "worlds/clip_world.h"

namespace kv {

std::optional<json::Json> LinkJobHost::brain_state(const std::string& name) { return link_.state(name); }

std::expected<void, std::string> LinkJobHost::brain_command(const std::string& id, const std::string& action) {
    return link_.command(id, action);
}

// --- The runner's needs.
// Only the brain's part of the host was given (a listing or a switch): the runner's needs answer that.
constexpr std::string_view kNoState = "состояние приложения не передано";
constexpr std::string_view kMacSilent =
    "мак не ответил, а локальной модели на этой машине нет: задачи выполняет мозг на маке — запустите задачу снова, "
    "когда он будет на связи";
constexpr std::string_view kMacUnpaired =
    "мак не сопряжён, а локальной модели на этой машине нет: задачи выполняет мозг на маке — сопрягите его на "
    "вкладке «Связь с маком»";

std::expected<Config, std::string> LinkJobHost::config() {
    if (!state_) return std::unexpected(std::string(kNoState));
    return state_->config.snapshot();
}

std::optional<std::string> LinkJobHost::ask_brain(const std::string& text, std::chrono::seconds limit) {
    // No handle: nobody watches a job's answer arrive.
    return link_.ask_agent(text, limit, std::nullopt);
}

std::expected<std::string, std::string> LinkJobHost::ask_local(const std::string& text, bool strong) {
    if (!state_) return std::unexpected(std::string(kNoState));
    auto answer = state_->brain->brain_ask_no_stream(kDefaultSession, BrainTask{text, true, false, strong},
                                                     SpendSource::jobs);
    if (!answer) {
        // Off a standalone machine the jobs are the mac's brain's to run: the card says so, not the router's tier.
        if (answer.error().kind == BrainError::Kind::NoLocalModel && state_->config.snapshot().mode != Mode::standalone)
            return std::unexpected(std::string(link_.is_paired() ? kMacSilent : kMacUnpaired));
        return std::unexpected(answer.error().message());
    }
    return std::move(answer->text);
}

// The director's text of a video job: its prompt as the topic, with its world when it names one.
std::string LinkJobHost::director_text(const jobs::Job& job) { return director_prompt(world_brief(job.prompt, job.world)); }

// The whole shoot on the runner's blocking thread, worlds reached through the store's interface, under the
// application's quit: its paid waits end with it and their tickets stay for the resume.
std::expected<std::string, std::string> LinkJobHost::clip_from_theme(const std::filesystem::path& folder,
                                                                     const std::string& answer, const jobs::Job& job) {
    StopScope quit(state_ ? state_->quitting : current_stop());
    return job_clip_from_answer(folder, answer, job.id, job.world, *store_clip_worlds(state_dir() / "миры"));
}

// A shoot taken up again runs under the quit the same way.
std::optional<std::expected<std::string, std::string>> LinkJobHost::resume_clip(const std::filesystem::path& folder,
                                                                                const jobs::Job& job) {
    StopScope quit(state_ ? state_->quitting : current_stop());
    return resume_job_clip(folder, job.id, job.world, *store_clip_worlds(state_dir() / "миры"));
}
// --- end of the runner's needs.

// --- The jobs loop.
void start_job_scheduler(const AppHandle& app, jobs::SchedulerOptions options) {
    // A quit ends every wait of a scheduled run (the mail read, the ask at the gateway) and no run begins after it.
    if (!options.run.stop) options.run.stop = app.state().quitting;
    // The loop holds what it reads, not the desktop: it must never keep the windows alive.
    spawn(
        [state = app.state_ptr(), link = app.link_ptr(), list = app.jobs_ptr(), options = std::move(options)]() -> Task<void> {
            LinkJobHost host(*link, state.get());
            auto loop = jobs::run_scheduler(host, *list, options);
            co_await std::move(loop);
        },
        "jobs");
}

// The notice goes to every page window; a window that cannot take it misses nothing the state does not keep.
void LinkJobHost::notify(const std::string& text) {
    if (app_) (void)app_->emit(kEventName, json::Json(text));
}

// The sources screen takes the fresh consent address in place of the old one; the other screens show the text.
void LinkJobHost::sign_in_ended(bool ok, const std::string& text, const std::optional<std::string>& fresh_consent) {
    if (!app_) return;
    json::Json payload{{"type", "google_login"},
                       {"ok", ok},
                       {"text", text},
                       {"consent", fresh_consent ? json::Json(*fresh_consent) : json::Json(nullptr)}};
    (void)app_->emit(kEventName, std::move(payload));
}

namespace {

// The rows' JSON, each job whose run the mac took and has not reported yet with "sent_at" (see jobs::SentRuns).
json::Json rows_with_sent(AppState* state, const std::vector<jobs::Job>& rows, bool from_mac) {
    json::Json out = jobs::to_json(rows);
    if (!state) return out;
    const auto sent = state->sent_runs->sent_at(rows, from_mac);
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (auto it = sent.find(rows[i].id); it != sent.end()) out[i]["sent_at"] = it->second;
    return out;
}

// The mac's job list when it answers for the jobs, else this machine's, with the runs still out marked.
json::Json listed_rows(LinkJobHost& host, jobs::JobList& list, AppState* state) {
    if (auto theirs = host.brain_state("jobs"))
        if (auto rows = jobs::read_job_list(*theirs)) return rows_with_sent(state, *rows, true);
    return rows_with_sent(state, list.copy(), false);
}

}  // namespace

cmd::Table job_commands(std::chrono::milliseconds toggle_pause) {
    using cmd::Args;
    using cmd::Context;
    using cmd::Result;
    return {
        {"jobs_list", cmd::Runs::task,
         [](Context& ctx, const Args&) -> Result {
             LinkJobHost host(*ctx.runtime);
             return listed_rows(host, *ctx.list, ctx.state);
         }},
        // The brain's when it answers for the jobs; else the local run, awaited here on the blocking pool.
        {"job_run", cmd::Runs::task,
         [](Context& ctx, const Args& args) -> Result {
             std::string id = KV_TRY(args.required<std::string>("id"));
             AppHandle& app = *ctx.app;
             LinkJobHost host(app.link(), &app.state());
             if (auto theirs = host.brain_state("jobs")) {
                 // The outcome before the run, so the one it brings back is told from it; a list that does not read
                 // leaves it unknown, and the end of a later outcome tells the run's.
                 std::optional<jobs::LastRun> before;
                 if (auto rows = jobs::read_job_list(*theirs))
                     if (const jobs::Job* j = jobs::find_job(*rows, id)) before = j->last;
                 if (auto sent = host.brain_command("job:" + id, "run"); !sent) return std::unexpected(sent.error());
                 // The run is out whether or not its mark is saved: a failed save only loses it at the next start.
                 (void)app.state().sent_runs->mark(id, unix_now_clamped(), std::move(before));
                 return listed_rows(host, app.jobs(), &app.state());
             }
             // Run here, its outcome is the one shown: a run sent to the mac before is no longer waited for.
             (void)app.state().sent_runs->forget(id);
             // One run of a job at a time: a second one would shoot and pay for a second clip.
             jobs::RunOptions run;
             run.stop = app.state().quitting;
             if (block_on(jobs::run_job(host, app.jobs(), id, std::move(run))) == jobs::JobRun::already_running)
                 return std::unexpected(std::string("задача уже выполняется"));
             return jobs::to_json(app.jobs().copy());
         }},
        {"job_toggle", cmd::Runs::task,
         [toggle_pause](Context& ctx, const Args& args) -> Result {
             std::string id = KV_TRY(args.required<std::string>("id"));
             bool enabled = KV_TRY(args.required<bool>("enabled"));
             LinkJobHost host(*ctx.runtime);
             auto rows = jobs::toggle_job(host, *ctx.list, id, enabled, toggle_pause);
             if (!rows) return std::unexpected(rows.error());
             return jobs::to_json(*rows);
         }},
        // What lets a job run here: a paired brain, or a local tier of the router (its table came from the
        // `local_model` setting or from the agent runtime's own configuration at start-up).
        {"jobs_runner", cmd::Runs::task,
         [](Context& ctx, const Args&) -> Result {
             json::Json local = nullptr;
             if (ctx.state->brain && ctx.state->brain->tiers().local) local = ctx.state->brain->tiers().local->model;
             return json::Json{{"local_model", std::move(local)}, {"paired", ctx.runtime->is_paired()}};
         }},
        // The schedules the agent keeps by itself: the brain's when every one reads, else the local runtime's.
        // The body already runs on the blocking pool, so the listing's child is waited for here.
        {"agent_jobs", cmd::Runs::task,
         [](Context& ctx, const Args&) -> Result {
             if (auto answer = ctx.runtime->state("расписания"))
                 if (auto theirs = read_agent_jobs(*answer)) return agent_jobs_to_json(*theirs);
             return agent_jobs_to_json(list_cron_jobs(runtime_dir(), "korvane"));
         }},
    };
}

}  // namespace kv
