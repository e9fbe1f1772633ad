#include "shell/brain_commands.h"

#include <exception>

#include "base/async.h"
#include "brain/spend_report.h"
#include "brain/spending.h"
#include "shell/app_state.h"
#include "shell/services.h"

namespace kv {

namespace {

// In node mode the brain is the paired machine: ready while its channel is online; the local runtime is not asked.
// Otherwise the local router's health; the body already runs on the blocking pool.
cmd::Result brain_ready(cmd::Context& ctx, const cmd::Args&) {
    Mode mode;
    {
        auto config = ctx.state->config.lock();
        mode = config->mode;
    }
    if (mode == Mode::node) return ctx.runtime->has_channel() && ctx.runtime->online();
    if (!ctx.state->brain) return false;
    try {
        return ctx.state->brain->health();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The paired brain's figures when it answers with a readable "spending", else this machine's month totals.
cmd::Result brain_spending(cmd::Context& ctx, const cmd::Args&) {
    if (std::optional<json::Json> answer = ctx.runtime->spend(); answer && answer->is_object()) {
        if (auto it = answer->find("spending"); it != answer->end())
            if (auto s = spending_from_json(json::from_json(*it))) return spending_to_json(*s);
    }
    return spending_to_json(ctx.state->brain ? ctx.state->brain->spending_snapshot() : Spending{});
}

// Runs on the blocking pool: the brain's answer is awaited here, the report's requests on the runtime.
cmd::Result spend_report_command(cmd::Context& ctx, const cmd::Args&) {
    std::optional<json::Json> brain = ctx.runtime->spend();
    return block_on(spend_report(std::move(brain)));
}

}  // namespace

cmd::Table brain_commands() {
    return {
        {"brain_ready", cmd::Runs::task, brain_ready},
        {"brain_spending", cmd::Runs::task, brain_spending},
        {"spend_report", cmd::Runs::task, spend_report_command},
    };
}

}  // namespace kv
