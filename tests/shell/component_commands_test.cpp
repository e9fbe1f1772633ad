// The component commands over a scripted supervisor: the restart's stop, pause and start, the mode commands and
// the settings file, the PATH refresh before the probes.
#include "shell/component_commands.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "settings/paths.h"
#include "settings/state.h"
#include "shell/command_table.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

struct Components : fakes::CommandFixture {
    std::shared_ptr<fakes::Log> log = std::make_shared<fakes::Log>();
    std::shared_ptr<fakes::FakeSupervisor> supervisor = std::make_shared<fakes::FakeSupervisor>(log);

    explicit Components(ComponentCommandOptions o = quick()) : CommandFixture(component_commands(std::move(o))) {
        app.supervisor = supervisor;
    }
    static ComponentCommandOptions quick() {
        ComponentCommandOptions o;
        o.restart_pause = 50ms;
        o.refresh_path = [] {};
        return o;
    }
};

TEST(ComponentCommands, RestartStopsPausesAndStartsAndAFailedStopStartsNothing) {
    Components f;
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(f.call("restart_component", {{"id", "gw"}}), json::Json(nullptr));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms);
    EXPECT_EQ(f.log->all(), (std::vector<std::string>{"stop gw", "start gw"}));

    f.supervisor->start_error = "не запустить gw (x): нет";
    EXPECT_EQ(f.call("restart_component", {{"id", "gw"}}).error(), "не запустить gw (x): нет");

    f.supervisor->stop_error = "не остановить gw: занято";
    f.log->lines.clear();
    EXPECT_EQ(f.call("restart_component", {{"id", "gw"}}).error(), "не остановить gw: занято");
    EXPECT_EQ(f.log->all(), std::vector<std::string>{"stop gw"});
}

TEST(ComponentCommands, SetModeSavesThenAppliesAndAnswersTheWholeRecord) {
    Components f;
    auto answer = f.call("set_mode", {{"mode", "standalone"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["mode"], "standalone");
    EXPECT_EQ(*answer, config_to_json(f.app.config.snapshot()));
    EXPECT_EQ(json::Json::parse(kv::testing::slurp(config_path()))["mode"], "standalone");
    EXPECT_EQ(f.supervisor->applied, std::vector<Mode>{Mode::standalone});

    // The same mode again is written and applied again.
    fs::remove(config_path());
    ASSERT_TRUE(f.call("set_mode", {{"mode", "standalone"}}));
    EXPECT_TRUE(fs::exists(config_path()));
    EXPECT_EQ(f.supervisor->applied.size(), 2u);

    // A failed start keeps the mode saved and answers the supervisor's text.
    f.supervisor->apply_error = "не запустить gw (node): нет";
    EXPECT_EQ(f.call("set_mode", {{"mode", "node"}}).error(), "не запустить gw (node): нет");
    EXPECT_EQ(json::Json::parse(kv::testing::slurp(config_path()))["mode"], "node");
}

TEST(ComponentCommands, AFailedSaveStartsNothingAndStartModeThenAppliesTheModeInMemory) {
    Components f;
    // Start mode before any choice: the default one.
    EXPECT_EQ(f.call("start_mode"), json::Json(nullptr));
    EXPECT_EQ(f.supervisor->applied, std::vector<Mode>{Mode::recorder});

    // Below a regular file nothing can be written, whoever runs the test.
    kv::testing::spit(f.dir / "file", "не каталог");
    kv::testing::EnvGuard below{"KORVANE_STATE_DIR", (f.dir / "file" / "state").string()};
    auto failed = f.call("set_mode", {{"mode", "standalone"}});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("Not a directory"), std::string::npos) << failed.error();
    EXPECT_EQ(f.supervisor->applied, std::vector<Mode>{Mode::recorder});
    EXPECT_EQ(f.app.config.snapshot().mode, Mode::standalone);

    EXPECT_EQ(f.call("start_mode"), json::Json(nullptr));
    EXPECT_EQ(f.supervisor->applied, (std::vector<Mode>{Mode::recorder, Mode::standalone}));
}

TEST(ComponentCommands, AModeOutsideTheThreeIsRefusedBeforeTheSettingsAreTouched) {
    fakes::CommandFixture f(command_table());
    auto supervisor = std::make_shared<fakes::FakeSupervisor>();
    f.app.supervisor = supervisor;
    auto refused = f.call("set_mode", {{"mode", "server"}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("invalid args `mode` for command `set_mode`")) << refused.error();
    EXPECT_FALSE(fs::exists(config_path()));
    EXPECT_TRUE(supervisor->applied.empty());
}

TEST(ComponentCommands, RefreshProbesRefreshesThePathFirstAndAnswersTheRows) {
    auto log = std::make_shared<fakes::Log>();
    auto o = Components::quick();
    o.refresh_path = [log] { log->add("path"); };
    Components f(o);
    f.supervisor = std::make_shared<fakes::FakeSupervisor>(log);
    f.app.supervisor = f.supervisor;
    f.supervisor->views = json::Json::parse(R"([{"id":"a"}])");
    EXPECT_EQ(f.call("refresh_probes"), f.supervisor->views);
    EXPECT_EQ(log->all(), (std::vector<std::string>{"path", "probes"}));
    EXPECT_EQ(f.call("components"), f.supervisor->views);
}

TEST(ComponentCommands, StartFactsAndStopAll) {
    Components f;
    EXPECT_EQ(f.call("load_error"), json::Json(nullptr));
    EXPECT_EQ(f.call("safe_mode"), json::Json(nullptr));
    f.app.load_error = "цикл в зависимостях: a, b";
    EXPECT_EQ(f.call("load_error"), "цикл в зависимостях: a, b");
    EXPECT_EQ(f.call("stop_all"), json::Json(nullptr));
    EXPECT_TRUE(f.log->has("stop_all end"));
}

// The folder named is the one the start reads: the variable's, else the one beside the executable.
TEST(ComponentCommands, TheManifestsFolderIsTheOneReadAtStart) {
    Components f;
    {
        kv::testing::EnvGuard unset("KORVANE_MANIFESTS", std::nullopt);
        EXPECT_EQ(f.call("manifests_folder"), json::Json(manifests_dir().string()));
        EXPECT_EQ(f.call("manifests_folder"), json::Json((*exe_dir() / "manifests").string()));
    }
    kv::testing::EnvGuard set("KORVANE_MANIFESTS", (f.dir / "мои манифесты").string());
    EXPECT_EQ(f.call("manifests_folder"), json::Json((f.dir / "мои манифесты").string()));
}

}  // namespace
}  // namespace kv
