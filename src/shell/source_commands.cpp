#include "shell/source_commands.h"

#include "base/async.h"
#include "base/error.h"
#include "jobs/gcal.h"

namespace kv {

namespace {

// The interface's list covers the next three days.
constexpr int kUpcomingHours = 72;

}  // namespace

cmd::Table source_commands() {
    using cmd::Args;
    using cmd::Context;
    using cmd::Result;
    return {
        {"calendar_upcoming", cmd::Runs::task,
         [](Context&, const Args&) -> Result {
             auto events = block_on(jobs::upcoming_events(kUpcomingHours));
             if (!events) return std::unexpected(events.error().message());
             return jobs::to_json(*events);
         }},
        {"calendar_change", cmd::Runs::task,
         [](Context&, const Args& args) -> Result {
             std::vector<jobs::Change> one{KV_TRY(args.required<jobs::Change>("change"))};
             auto outcomes = block_on(jobs::apply_calendar_change(one));
             if (!outcomes.front()) return std::unexpected(outcomes.front().error());
             return *outcomes.front();
         }},
    };
}

}  // namespace kv
