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

const std::string kNotYet = "эта часть Korvane ещё не собрана";

class PlaceholderPanels final : public Panels {
public:
    std::optional<std::string> panel_intent(const std::string&) override { return std::nullopt; }
    std::expected<json::Json, std::string> panel_from_prompt(const AppHandle&, const std::string&) override {
        return std::unexpected(kNotYet);
    }
};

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
        // What the frame polls.
        read("dashboard_showcase", answer(nullptr)),
        // What the screens read when they open.
        read("people_list",
             [](Context& ctx, const Args&) -> Result { return people_to_json(people_of(ctx.state->config.snapshot())); }),
        read("guest_bot_ready", [](Context&, const Args&) -> Result { return secret_present(std::string(kGuestBotSecret)); }),
        read("panels_list", answer(empty_list())),
        read("dashboards_list", answer(empty_list())),
        read("dashboard_monitors", answer(empty_list())),
        read("worlds_list", answer(empty_list())),
    };
}

std::shared_ptr<Panels> make_placeholder_panels() { return std::make_shared<PlaceholderPanels>(); }

}  // namespace kv
