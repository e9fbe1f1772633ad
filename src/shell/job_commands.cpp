#include "shell/job_commands.h"

#include "brain/agent_jobs.h"
#include "jobs/commands.h"
#include "settings/paths.h"
#include "shell/services.h"

namespace kv {

std::optional<json::Json> LinkJobHost::brain_state(const std::string& name) { return link_.state(name); }

std::expected<void, std::string> LinkJobHost::brain_command(const std::string& id, const std::string& action) {
    return link_.command(id, action);
}

// The notice goes to every page window; a window that cannot take it misses nothing the state does not keep.
void LinkJobHost::notify(const std::string& text) {
    if (app_) (void)app_->emit(kEventName, json::Json(text));
}

cmd::Table job_commands(std::chrono::milliseconds toggle_pause) {
    using cmd::Args;
    using cmd::Context;
    using cmd::Result;
    return {
        {"jobs_list", cmd::Runs::task,
         [](Context& ctx, const Args&) -> Result {
             LinkJobHost host(*ctx.runtime);
             return jobs::to_json(jobs::job_rows(host, *ctx.list));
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
