#include "shell/settings_commands.h"

#include <gtest/gtest.h>

#include "shell/app_state.h"
#include "testing/testing.h"
#include "fakes.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::TempDir;

namespace {

struct Fixture : fakes::CommandFixture {
    std::shared_ptr<fakes::FakeRecorder> recorder = std::make_shared<fakes::FakeRecorder>();
    std::shared_ptr<fakes::FakeSupervisor> supervisor = std::make_shared<fakes::FakeSupervisor>();

    Fixture() : CommandFixture(settings_commands()) {
        app.recorder = recorder;
        app.supervisor = supervisor;
    }
    std::string saved() { return kv::testing::slurp(dir / "state" / "korvane.json"); }
};

}  // namespace

TEST(SettingsCommands, GetConfigCreatesNoFile) {
    Fixture f;
    auto r = f.call("get_config", json::Json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["meetings_dir"], nullptr);
    EXPECT_EQ(r->size(), 20u);
    EXPECT_FALSE(fs::exists(f.dir / "state"));
}

TEST(SettingsCommands, SetChannelSavesAndRejectsBadArguments) {
    Fixture f;
    auto r = f.call("set_channel", {{"channel", "beta"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["channel"], "beta");
    EXPECT_EQ(f.saved(), json::to_pretty(config_to_json(f.app.config.snapshot())).value());
    EXPECT_EQ(Config::load(config_path())->channel, Channel::beta);

    auto bad = f.call("set_channel", {{"channel", "Beta"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "invalid args `channel` for command `set_channel`: unknown variant `Beta`, expected one of `dev`, "
              "`beta`, `stable`");
    auto missing = f.call("set_channel", json::Json::object());
    EXPECT_EQ(missing.error(), "invalid args `channel` for command `set_channel`: command set_channel missing required key channel");
}

TEST(SettingsCommands, FailedSaveKeepsTheChangeInMemory) {
    Fixture f;
    kv::testing::spit(f.dir / "state", "a file where the folder should be");
    auto r = f.call("set_channel", {{"channel", "dev"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
    EXPECT_EQ(f.app.config.snapshot().channel, Channel::dev);
}

TEST(SettingsCommands, MeetingsFolder) {
    Fixture f;
    auto r = f.call("set_meetings_folder", {{"path", (f.dir / "X").string()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["path"], (f.dir / "X" / "inbox").string());
    EXPECT_EQ((*r)["free_gb"], (*r)["hours_left"]);
    EXPECT_EQ(Config::load(config_path())->meetings_dir, f.dir / "X");

    f.recorder->recording = true;
    auto refused = f.call("set_meetings_folder", {{"path", "/elsewhere"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Идёт запись — каталог можно сменить после её окончания.");
    EXPECT_EQ(f.app.config.snapshot().meetings_dir, f.dir / "X");
    EXPECT_EQ(f.recorder->current, f.dir / "X" / "inbox");
}

TEST(SettingsCommands, FolderInfoWarning) {
    EXPECT_EQ(folder_info_for("/m/inbox", 20)["warning"], nullptr);
    EXPECT_EQ(folder_info_for("/m/inbox", 19).dump(),
              R"({"path":"/m/inbox","free_gb":19,"hours_left":19,"warning":"Свободно 19 ГБ — это примерно 19 ч записи до обработки. Выберите диск посвободнее или расчистите место."})");
    EXPECT_EQ(folder_info_for("/m", 0)["warning"],
              "Свободно 0 ГБ — это примерно 0 ч записи до обработки. Выберите диск посвободнее или расчистите место.");
}

TEST(SettingsCommands, FinishSetup) {
    Fixture f;
    auto r = f.call("finish_setup", {{"mode", "standalone"}, {"autostart", true}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["configured"], true);
    EXPECT_EQ((*r)["autostart"], true);
    EXPECT_EQ(f.supervisor->applied, std::vector<Mode>{Mode::standalone});
    EXPECT_FALSE(f.app.start_mode);  // a start fact, unchanged

    f.supervisor->apply_error = "компонент brain зависит от неизвестного x";
    auto failed = f.call("finish_setup", {{"mode", "node"}, {"autostart", false}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "компонент brain зависит от неизвестного x");
    auto after = Config::load(config_path());
    EXPECT_TRUE(after->configured);
    EXPECT_EQ(after->mode, Mode::node);

    auto bad = f.call("finish_setup", {{"mode", "node"}, {"autostart", "yes"}});
    EXPECT_EQ(bad.error(), "invalid args `autostart` for command `finish_setup`: invalid type: string \"yes\", expected a boolean");
}
