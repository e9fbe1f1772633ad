// Stand-ins for the services of subsystems not built yet. Each answers its empty state and says so when asked
// to act, so the interface shows real empty screens instead of failing.

#include "settings/people.h"
#include "settings/secrets.h"
#include "shell/app_handle.h"
#include "shell/command_table.h"
#include "shell/services.h"
#include "shell/setup.h"

namespace kv {

namespace {

json::Json empty_list() { return json::Json::array(); }

}  // namespace

cmd::Table placeholder_commands() {
    using cmd::Args;
    using cmd::Context;
    using cmd::Result;
    auto answer = [](json::Json value) {
        return [value = std::move(value)](Context&, const Args&) -> Result { return value; };
    };
    auto read = [](std::string name, cmd::Body body) { return cmd::Command{std::move(name), cmd::Runs::task, std::move(body)}; };
    return {
        // What the screens read when they open.
        read("people_list",
             [](Context& ctx, const Args&) -> Result { return people_to_json(people_of(ctx.state->config.snapshot())); }),
        read("guest_bot_ready", [](Context&, const Args&) -> Result { return secret_present(std::string(kGuestBotSecret)); }),
    };
}

}  // namespace kv
