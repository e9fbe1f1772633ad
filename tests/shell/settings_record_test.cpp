// One record of the settings across the roads: a hand edit of korvane.json is what «Доступы», the bot's menu, the
// paid-work gate and every saving command go by, a save of anything keeps it, and a file that does not read is
// never written over.
#include <gtest/gtest.h>

#include "fakes.h"
#include "fal/gate.h"
#include "settings/config_store.h"
#include "shell/command_table.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::slurp;
using kv::testing::spit;

namespace {

const std::vector<Skill> kOwner(kAllSkills.begin(), kAllSkills.end());

// The application as it starts over a settings file it saved: the owner, a guest with pictures and footage, a
// mailbox on 993; its record is the one the gate reads.
struct Record : fakes::CommandFixture {
    fs::path file = dir / "state" / "korvane.json";
    std::shared_ptr<fakes::FakeRecorder> recorder = std::make_shared<fakes::FakeRecorder>();
    std::shared_ptr<fakes::FakeSupervisor> supervisor = std::make_shared<fakes::FakeSupervisor>();
    fakes::FakeLink link{std::make_shared<fakes::Log>()};
    std::optional<ConfigStore> before;

    Record() : CommandFixture(command_table()) {
        ctx.runtime = &link;
        app.recorder = recorder;
        app.supervisor = supervisor;
        Config c = Config::defaults();
        store_people(c, {Person{"111", "хозяин", kOwner}, Person{"10", "гость", {Skill::images, Skill::video}}});
        c.mailbox = Mailbox{"imap.example.org", 993, "me", "INBOX"};
        EXPECT_TRUE(save_config(c, file));
        app.config = ConfigStore(load_config_at_start(file));
        before = install_config_store(app.config);
    }
    ~Record() { install_config_store(before); }

    // The owner's hand edit: footage taken from the guest, the mailbox moved to 143.
    void edit_by_hand() {
        json::Json j = json::Json::parse(slurp(file));
        j["people"][1]["can"] = {"images"};
        j["mailbox"]["port"] = 143;
        spit(file, j.dump(2));
    }
    json::Json on_disk() { return json::Json::parse(slurp(file)); }
    // What the guest holds on «Доступы», in the bot's menu and at the gate.
    void expect_footage_taken() {
        auto listed = call("people_list");
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ((*listed)[1]["can"], json::Json({"images"})) << listed->dump();
        EXPECT_EQ(people_of(app.config.snapshot())[1].can, std::vector<Skill>{Skill::images});  // the bot's menu
        EXPECT_EQ(paid_gate({"работа гостя 10", std::nullopt, "10", Skill::video}).kind, PaidVerdict::Kind::no_right);
        EXPECT_TRUE(paid_gate({"работа гостя 10", std::nullopt, "10", Skill::images}));
    }
};

}  // namespace

// A hand edit, then a save of another setting from each family of commands: the right stays taken (the file, the
// access screen, the bot's menu and the gate agree), the other edit stays, and the command's own change is there.
// With the file then cut short, the same save is refused in our words and the file is left as it is.
TEST(SettingsRecord, AHandEditSurvivesASaveOfAnyOtherSettingAndABrokenFileIsNeverWrittenOver) {
    struct Case {
        const char* what;
        const char* command;
        std::function<json::Json(const fs::path& dir)> args;
        std::function<void(const json::Json& saved)> own;  // the command's own change, as the file holds it
        bool mailbox = false;                              // the command sets the mailbox itself
    };
    const Case cases[] = {
        {"a person renamed on «Доступы»", "person_save",
         [](const fs::path&) { return json::Json{{"id", "111"}, {"name", "Я"}, {"can", json::Json({"chat", "meetings", "images", "video", "text", "dashboards", "machine"})}}; },
         [](const json::Json& s) { EXPECT_EQ(s["people"][0]["name"], "Я"); }},
        {"another person added", "person_save",
         [](const fs::path&) { return json::Json{{"id", "333"}, {"name", "Оля"}, {"can", {"text"}}}; },
         [](const json::Json& s) { EXPECT_EQ(s["people"][2]["id"], "333"); }},
        {"the cloud proxy (models)", "set_cloud_proxy", [](const fs::path&) { return json::Json{{"url", "http://proxy:3128"}}; },
         [](const json::Json& s) { EXPECT_EQ(s["cloud_proxy"], "http://proxy:3128"); }},
        {"the mailbox (sources)", "set_mailbox",
         [](const fs::path&) { return json::Json{{"host", "mail.example.org"}, {"user", "me"}}; },
         [](const json::Json& s) { EXPECT_EQ(s["mailbox"]["host"], "mail.example.org"); }, true},
        {"the mode (components)", "set_mode", [](const fs::path&) { return json::Json{{"mode", "standalone"}}; },
         [](const json::Json& s) { EXPECT_EQ(s["mode"], "standalone"); }},
        {"the channel", "set_channel", [](const fs::path&) { return json::Json{{"channel", "beta"}}; },
         [](const json::Json& s) { EXPECT_EQ(s["channel"], "beta"); }},
        {"the meetings folder", "set_meetings_folder",
         [](const fs::path& d) { return json::Json{{"path", (d / "встречи").string()}}; },
         [](const json::Json& s) { EXPECT_TRUE(s["meetings_dir"].get<std::string>().ends_with("встречи")); }},
        {"the end of setup", "finish_setup", [](const fs::path&) { return json::Json{{"mode", "recorder"}, {"autostart", false}}; },
         [](const json::Json& s) { EXPECT_EQ(s["configured"], true); }},
        {"the sandbox level (files)", "set_sandbox_level", [](const fs::path&) { return json::Json{{"level", "full"}}; },
         [](const json::Json& s) { EXPECT_EQ(s["sandbox_level"], "full"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Record f;
        // Read before the edit, as the application read it at start and the screens since.
        ASSERT_EQ(people_of(f.app.config.snapshot())[1].can, (std::vector<Skill>{Skill::images, Skill::video}));
        f.edit_by_hand();
        auto done = f.call(c.command, c.args(f.dir.path()));
        ASSERT_TRUE(done) << done.error();
        const json::Json saved = f.on_disk();
        EXPECT_EQ(saved["people"][1]["can"], json::Json({"images"}));
        if (!c.mailbox) {
            EXPECT_EQ(saved["mailbox"]["port"], 143);
        }
        c.own(saved);
        f.expect_footage_taken();

        const std::string broken = slurp(f.file).substr(0, 40);
        spit(f.file, broken);
        auto refused = f.call(c.command, c.args(f.dir.path()));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("Не сохранено: файл настроек korvane.json не читается (строка "))
            << refused.error();
        EXPECT_EQ(slurp(f.file), broken);
        f.expect_footage_taken();  // the record last read still holds
    }
}

// A right taken on «Доступы», then a file that does not read: the gate goes by the record with the program's own
// revocation, never by an older list; the access screen says the file does not read, where and what.
TEST(SettingsRecord, ARightTakenOnTheAccessScreenHoldsWhenTheFileThenDoesNotRead) {
    Record f;
    EXPECT_TRUE(paid_gate({"работа гостя 10", std::nullopt, "10", Skill::video}));
    auto saved = f.call("person_save", {{"id", "10"}, {"name", "гость"}, {"can", {"images"}}});
    ASSERT_TRUE(saved) << saved.error();
    const std::string whole = slurp(f.file);
    spit(f.file, whole.substr(0, whole.size() / 2));
    EXPECT_EQ(paid_gate({"работа гостя 10", std::nullopt, "10", Skill::video}).kind, PaidVerdict::Kind::no_right);
    auto state = f.call("guest_bot_state");
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(state->contains("settings_unreadable")) << state->dump();
    EXPECT_TRUE((*state)["settings_unreadable"].get<std::string>().starts_with("строка ")) << state->dump();

    spit(f.file, whole);
    EXPECT_FALSE(f.call("guest_bot_state")->contains("settings_unreadable"));
    EXPECT_EQ(paid_gate({"работа гостя 10", std::nullopt, "10", Skill::video}).kind, PaidVerdict::Kind::no_right);
}
