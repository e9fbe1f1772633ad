#include "shell/brain_commands.h"

#include "base/async.h"
#include "brain/spend_report.h"
#include "shell/services.h"

namespace kv {

namespace {

// Runs on the blocking pool: the brain's answer is awaited here, the report's requests on the runtime.
cmd::Result spend_report_command(cmd::Context& ctx, const cmd::Args&) {
    std::optional<json::Json> brain = ctx.runtime->spend();
    return block_on(spend_report(std::move(brain)));
}

}  // namespace

cmd::Table brain_commands() {
    return {
        {"spend_report", cmd::Runs::task, spend_report_command},
    };
}

}  // namespace kv
