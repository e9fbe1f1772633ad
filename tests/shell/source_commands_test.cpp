#include "shell/source_commands.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "jobs/gcal.h"
#include "settings/secrets.h"
#include "shell/app_state.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;

namespace {

struct Sources : fakes::CommandFixture {
    EnvGuard bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};  // the secrets in the state folder
    Sources() : CommandFixture(source_commands()) {}
    std::string state() {
        auto r = call("sources_state");
        EXPECT_TRUE(r) << r.error();
        return r ? r->dump() : "";
    }
};

const std::string kNothing =
    R"({"calendar_connected":false,"google_connected":false,"mailbox":null,"mail_password":false,"video_key":false})";

}  // namespace

TEST(SourceCommands, NothingSetUpAndBlankSecretsCountAsAbsent) {
    Sources f;
    EXPECT_EQ(f.state(), kNothing);
    auto facts = f.call("sources_check");
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->dump(),
              R"({"today":[],"calendar_error":"ссылка на календарь не задана","letters":[],"unread":0,"mail_error":"ящик не настроен"})");

    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", " \t "));
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "  "));
    EXPECT_EQ(f.state(), kNothing);
    ASSERT_TRUE(f.call("set_mailbox", {{"host", "127.0.0.1"}, {"user", "u"}}));
    facts = f.call("sources_check");
    ASSERT_TRUE(facts);
    EXPECT_EQ((*facts)["calendar_error"], "ссылка на календарь не задана");
    EXPECT_EQ((*facts)["mail_error"], "пароль не задан");
}

TEST(SourceCommands, EachFlagFromItsOwnSecretAndGoogleNeedsAllThree) {
    Sources f;
    ASSERT_TRUE(secret_set("FAL_KEY", "k"));
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "p"));
    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", "https://example.org/x.ics"));
    ASSERT_TRUE(secret_set(std::string(jobs::kGoogleClientId), "id"));
    ASSERT_TRUE(secret_set(std::string(jobs::kGoogleRefreshToken), "r"));
    EXPECT_EQ(f.state(),
              R"({"calendar_connected":true,"google_connected":false,"mailbox":null,"mail_password":true,"video_key":true})");
    ASSERT_TRUE(secret_set(std::string(jobs::kGoogleClientSecret), "s"));
    EXPECT_NE(f.state().find(R"("google_connected":true)"), std::string::npos);
}

TEST(SourceCommands, SetMailboxTrimsForcesThePortAndFolderAndBlankRemoves) {
    Sources f;
    {
        auto g = f.app.config.lock();
        g->mailbox = Mailbox{"old", 143, "old", "Archive"};
    }
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "p"));
    auto r = f.call("set_mailbox", {{"host", "  imap.example.org \t"}, {"user", " ann@example.org\n"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(f.state(),
              R"({"calendar_connected":false,"google_connected":false,"mailbox":{"host":"imap.example.org","port":993,)"
              R"("user":"ann@example.org","folder":"INBOX"},"mail_password":true,"video_key":false})");
    EXPECT_EQ(Config::load(config_path())->mailbox, (Mailbox{"imap.example.org", 993, "ann@example.org", "INBOX"}));

    for (auto [host, user] : {std::pair{"", "u"}, std::pair{"h", " \t"}}) {
        ASSERT_TRUE(f.call("set_mailbox", {{"host", "h"}, {"user", "u"}}));
        ASSERT_TRUE(f.call("set_mailbox", {{"host", host}, {"user", user}}));
        EXPECT_EQ(Config::load(config_path())->mailbox, std::nullopt);
        EXPECT_NE(f.state().find(R"("mailbox":null,"mail_password":true)"), std::string::npos);
    }
    auto missing = f.call("set_mailbox", {{"host", "h"}});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("`user`"), std::string::npos);
}

// A host the mail reader's TLS layer refuses on every read is refused when it is saved, and what was kept stays.
TEST(SourceCommands, SetMailboxRefusesAHostTheReaderRefuses) {
    Sources f;
    ASSERT_TRUE(f.call("set_mailbox", {{"host", "imap.example.ru"}, {"user", "u"}}));
    for (const char* host : {"imap-.example.ru", "-imap.example.ru:993", "imap.example.r-"}) {
        SCOPED_TRACE(host);
        auto r = f.call("set_mailbox", {{"host", host}, {"user", "u"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "часть имени сервера между точками не может начинаться или кончаться дефисом, например "
                             "imap.example.org");
        EXPECT_EQ(Config::load(config_path())->mailbox, (Mailbox{"imap.example.ru", 993, "u", "INBOX"}));
    }
}

TEST(SourceCommands, AFailedMailboxSaveKeepsTheChangeInMemory) {
    Sources f;
    kv::testing::spit(f.dir / "state", "a file where the folder should be");
    auto r = f.call("set_mailbox", {{"host", "h"}, {"user", "u"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
    EXPECT_EQ(f.app.config.snapshot().mailbox, (Mailbox{"h", 993, "u", "INBOX"}));
}
