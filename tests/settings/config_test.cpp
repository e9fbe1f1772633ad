#include "settings/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/testing.h"

using kv::Config;
using kv::testing::EnvGuard;
using kv::testing::TempDir;

namespace {

const std::string kMinimal = R"("mode":"node","workspace":"/w","data_dir":"/d")";

std::optional<Config> read(const TempDir& dir, const std::string& text) {
    kv::testing::spit(dir / "korvane.json", text);
    auto c = Config::load(dir / "korvane.json");
    if (!c) return std::nullopt;
    return *c;
}

}  // namespace

TEST(Config, MinimalFileTakesTheMissingValues) {
    TempDir dir;
    auto c = read(dir, "{" + kMinimal + "}");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->mode, kv::Mode::node);
    EXPECT_EQ(c->channel, kv::Channel::stable);
    EXPECT_EQ(c->meetings_language, "ru");
    EXPECT_EQ(c->workspace_quota_gb, 20u);
    EXPECT_EQ(c->link_port, 19200);
    EXPECT_EQ(c->sandbox_level, kv::Level::project);
    EXPECT_TRUE(c->people.empty() && c->telegram_allow_from.empty());
    EXPECT_FALSE(c->pinned_version || c->meetings_dir || c->mailbox || c->cloud_proxy);
    EXPECT_FALSE(c->autostart || c->configured);
}

TEST(Config, FilesThatDoNotRead) {
    const std::string cases[] = {
        R"({"workspace":"/w","data_dir":"/d"})",
        "{" + kMinimal + R"(,"link_port":70000})",
        "{" + kMinimal + R"(,"workspace_quota_gb":-1})",
        "{" + kMinimal + R"(,"autostart":null})",
        "{" + kMinimal + R"(,"channel":"Stable"})",
        "{" + kMinimal + R"(,"mode":"node"})",
        "{" + kMinimal + R"(,"mailbox":{"host":"h"}})",
        "{" + kMinimal + R"(,"mailbox":{"host":"h","user":"u","port":null}})",
        "{" + kMinimal + R"(,"people":[{"id":"1","name":"x"}]})",
        "{" + kMinimal + R"(,"people":[{"id":"1","can":["Chat"]}]})",
        "{" + kMinimal + R"(,"telegram_allow_from":[1]})",
        "{" + kMinimal + "} x",
        " \xEF\xBB\xBF{" + kMinimal + "}",
        "",
        "\xEF\xBB\xBF",
        std::string("\xFF\xFE{\0\"\0", 6),
    };
    TempDir dir;
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read(dir, text));
    }
}

TEST(Config, FilesThatRead) {
    TempDir dir;
    auto c = read(dir, "\xEF\xBB\xBF\xEF\xBB\xBF{" + kMinimal +
                           R"(,"Mode":5,"extra":{"a":[1,{"b":null}]},"extra":[],"meetings_dir":"","mailbox":)"
                           R"({"host":"imap.x","user":"me","junk":1},"people":[{"id":"7","can":[],"more":true}]})"
                           "\n\n");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->mailbox);
    EXPECT_EQ(c->mailbox->port, 993);
    EXPECT_EQ(c->mailbox->folder, "INBOX");
    EXPECT_EQ(kv::meetings_dir(*c), std::filesystem::path(""));
    ASSERT_EQ(c->people.size(), 1u);
    EXPECT_EQ(c->people[0], (kv::Person{"7", "", {}}));
}

TEST(Config, MissingPersonFieldNamesIt) {
    auto c = kv::json::read_text<Config>("{" + kMinimal + R"(,"people":[{"id":"1"}]})");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().msg, "missing field `can`");
}

TEST(Config, DefaultsAreSavedInTheExactForm) {
    TempDir dir;
    EnvGuard u("USERPROFILE", std::nullopt), h("HOME", "/home/u");
    Config d = Config::defaults();
    EXPECT_EQ(kv::meetings_dir(d), std::filesystem::path("/home/u/Korvane/meetings"));
    auto file = dir / "new" / "state" / "korvane.json";
    ASSERT_TRUE(kv::save_config(d, file));
    EXPECT_EQ(kv::testing::slurp(file), R"({
  "mode": "recorder",
  "channel": "stable",
  "pinned_version": null,
  "meetings_language": "ru",
  "workspace": "/home/u/QuobbSpace",
  "workspace_quota_gb": 20,
  "data_dir": "/home/u/Korvane",
  "meetings_dir": null,
  "autostart": false,
  "configured": false,
  "local_model": null,
  "link_port": 19200,
  "brain_lan": null,
  "brain_tailnet": null,
  "brain_manual": null,
  "telegram_allow_from": [],
  "people": [],
  "sandbox_level": "project",
  "mailbox": null,
  "cloud_proxy": null
})");
    EXPECT_EQ(Config::load(file).value(), d);
    struct stat st {};
    stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Config, RoundTripOfAFullRecord) {
    TempDir dir;
    Config c = Config::defaults();
    c.mode = kv::Mode::standalone;
    c.channel = kv::Channel::dev;
    c.workspace = "/путь/с \"кавычкой\"\\";
    c.meetings_dir = "/m";
    c.mailbox = kv::Mailbox{"imap.x", 143, "me", "Входящие"};
    c.people = {kv::Person{"1", "Анна", {kv::Skill::video, kv::Skill::chat, kv::Skill::video}}};
    c.telegram_allow_from = {"1"};
    c.sandbox_level = kv::Level::read_only;
    c.cloud_proxy = "";
    ASSERT_TRUE(kv::save_config(c, dir / "k.json"));
    EXPECT_EQ(Config::load(dir / "k.json").value(), c);
    EXPECT_TRUE(c.serialize().starts_with(R"({"mode":"standalone","channel":"dev","pinned_version":null,)"));
    EXPECT_NE(kv::testing::slurp(dir / "k.json").find("\"read-only\""), std::string::npos);
}

TEST(Config, SaveFailuresCarryTheirText) {
    TempDir dir;
    kv::testing::spit(dir / "blocker", "");
    auto r = kv::save_config(Config::defaults(), dir / "blocker" / "korvane.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
    Config bad = Config::defaults();
    bad.data_dir = "/d\xFF";
    auto r2 = kv::save_config(bad, dir / "korvane.json");
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "path contains invalid UTF-8 characters");
}

TEST(Config, StartUpKeepsAnUnreadableFileAside) {
    TempDir dir;
    auto file = dir / "korvane.json";
    kv::testing::spit(file, R"({"mode":"recorder", oops)");
    Config c = kv::load_config_at_start(file);
    EXPECT_EQ(c, Config::defaults());
    EXPECT_EQ(kv::testing::slurp(dir / "korvane.json.unreadable"), R"({"mode":"recorder", oops)");
    EXPECT_EQ(kv::testing::slurp(file), R"({"mode":"recorder", oops)");  // left as it is
    // A NUL with text after it is no settings file either, however well its first part reads.
    TempDir other;
    const std::string with_nul = "{" + kMinimal + "}" + '\0' + "{}";
    kv::testing::spit(other / "korvane.json", with_nul);
    EXPECT_EQ(kv::load_config_at_start(other / "korvane.json"), Config::defaults());
    EXPECT_EQ(kv::testing::slurp(other / "korvane.json.unreadable"), with_nul);
    kv::load_config_at_start(dir / "absent.json");
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.json.unreadable"));
}
