#pragma once
// Scripted stand-ins for the application's services, shared by the shell's tests.
#include <mutex>

#include "shell/app_state.h"
#include "shell/command.h"
#include "shell/services.h"
#include "testing/testing.h"

namespace kv::fakes {

class FakeRecorder final : public RecorderService {
public:
    bool recording = false;
    fs::path current = "/old/inbox";
    fs::path folder() override { return current; }
    json::Json status() override { return {{"state", "off"}}; }
    json::Json recent_meetings() override { return json::Json::array(); }
    void record_now() override {}
    std::optional<json::Json> stop_recording() override { return std::nullopt; }
    void shutdown() override {}
    std::expected<void, std::string> set_folder(fs::path f) override {
        if (recording) return std::unexpected("Идёт запись — каталог можно сменить после её окончания.");
        current = f;
        return {};
    }
    void start_watching() override {}
};

class FakeSupervisor final : public Supervisor {
public:
    std::vector<Mode> applied;
    std::optional<std::string> fail;
    Broadcast<SupervisorEvent> events{kSupervisorEventRoom};
    Broadcast<SupervisorEvent>::Receiver subscribe() override { return events.subscribe(); }
    json::Json snapshot() override { return json::Json::array(); }
    std::expected<json::Json, std::string> logs(const std::string&) override { return json::Json::array(); }
    std::expected<void, std::string> apply_mode(const std::vector<Manifest>&, Mode m) override {
        applied.push_back(m);
        if (fail) return std::unexpected(*fail);
        return {};
    }
    void stop_all() override {}
    void refresh_probes() override {}
    std::expected<void, std::string> start(const std::string&) override { return {}; }
    std::expected<void, std::string> stop(const std::string&) override { return {}; }
    std::expected<void, std::string> restart(const std::string&) override { return {}; }
    std::expected<void, std::string> install(const std::string&) override { return {}; }
};

// A link whose reply and online state the test sets; it records every push.
class FakeLink final : public LinkRuntime {
public:
    bool channel = false;
    bool is_online = false;
    std::optional<std::string> reply;
    std::optional<json::Json> spend_answer;  // what the brain says to the state "spend" while online
    struct Push {
        std::string kind;
        json::Json payload;
        std::chrono::seconds wait;
    };
    std::vector<Push> pushes;

    void start() override {}
    bool has_channel() override { return channel; }
    bool online() override { return is_online; }
    std::optional<std::string> status_text() override { return std::nullopt; }
    std::expected<json::Json, std::string> request(const std::string&, const json::Json&, int) override {
        return std::unexpected("канал не поднят");
    }
    std::optional<std::string> push(const std::string& kind, const json::Json& payload, std::chrono::seconds wait) override {
        if (!channel || !is_online) return std::nullopt;
        pushes.push_back({kind, payload, wait});
        return reply;
    }
    std::optional<std::string> set_guests(const std::vector<Person>&) override { return std::nullopt; }
    json::Json view() override { return json::Json::object(); }
    std::optional<json::Json> spend() override {
        if (!channel || !is_online) return std::nullopt;
        return spend_answer;
    }
};

// Runs one command of a table directly, as the dispatcher would after matching its name.
inline cmd::Result call(const cmd::Table& table, cmd::Context& ctx, const std::string& name, const json::Json& args) {
    for (const auto& c : table)
        if (c.name == name) return c.body(ctx, cmd::Args(name, json::from_json(args)));
    return std::unexpected("Command " + name + " not found");
}

// A private state folder, an application state over the defaults, and one command table to call into.
struct CommandFixture {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    AppState app{Config::defaults()};
    cmd::Context ctx;
    cmd::Table table;

    explicit CommandFixture(cmd::Table t) : table(std::move(t)) { ctx.state = &app; }
    cmd::Result call(const std::string& name, const json::Json& args) { return fakes::call(table, ctx, name, args); }
};

}  // namespace kv::fakes
