#include "jobs/sources_check.h"

#include <algorithm>
#include <ctime>

#include <gtest/gtest.h>

#include "settings/secrets.h"
#include "testing/fake_http.h"
#include "testing/imap_peer.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::jobs;
using kv::testing::DovecotPeer;
using kv::testing::EnvGuard;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using kv::testing::TestCertificates;

namespace {

const TestCertificates& authority() { return kv::testing::process_trusted_authority(); }

// A feed with one all-day event on today's local date.
std::string today_feed() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &local);
    return std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:1\r\nDTSTART;VALUE=DATE:") + date +
           "\r\nSUMMARY:Планёрка\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

struct SourcesCheck : ::testing::Test {
    kv::testing::TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    EnvGuard bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    FakeHttpServer feed;
    SourcesCheck() {
        feed.set_handler([](const kv::testing::RecordedRequest& r) -> FakeResponse {
            if (r.path == "/feed.ics") return {200, {{"Content-Type", "text/calendar"}}, today_feed()};
            return {404, {}, "no"};
        });
    }
    static Facts check(const Config& c) { return block_on(check_sources(c)); }
};

std::vector<std::string> subjects(const Facts& f) {
    std::vector<std::string> out;
    for (const auto& l : f.letters) out.push_back(l.subject);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(SourcesCheck, MailboxAndPasswordEachMissingIsItsOwnText) {
    Config c = Config::defaults();
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "p"));
    EXPECT_EQ(check(c).mail_error, "ящик не настроен");
    c.mailbox = Mailbox{"127.0.0.1", 1, "u", "INBOX"};
    ASSERT_TRUE(secret_delete("IMAP_PASSWORD"));
    Facts f = check(c);
    EXPECT_EQ(f.mail_error, "пароль не задан");  // no connection tried: port 1 would have failed otherwise
    EXPECT_TRUE(f.letters.empty());
}

// The quit reaches the check's mail read on the blocking pool: once raised, no exchange waits on the server.
TEST_F(SourcesCheck, TheQuitEndsTheMailRead) {
    kv::testing::ScriptedImapPeer peer({}, kv::testing::ScriptedImapPeer::mailbox({}));
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "pw"));
    Config c = Config::defaults();
    c.mailbox = Mailbox{"127.0.0.1", peer.port(), "u", "INBOX"};
    SourcesCheckOptions options;
    options.stop = make_stop_flag();
    options.stop->store(true);
    EXPECT_EQ(block_on(check_sources(c, options)).mail_error, "прервано: Korvane завершает работу");
}

TEST_F(SourcesCheck, TodayFromTheFeedAndTheLettersFromDovecotAndEachFailureApart) {
    authority();
    DovecotPeer::Options o;
    o.password = "pass word";
    o.certs = authority().issue({{"localhost"}, {"127.0.0.1"}});
    auto server = DovecotPeer::start(std::move(o));
    if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
    server->add_letter("From: Ann <ann@example.org>\r\nSubject: первое\r\nDate: Mon, 1 Jan 2024 10:00:00 +0300\r\n\r\nПривет\r\n");
    server->add_letter("From: Bob <bob@example.org>\r\nSubject: second\r\n\r\nHi\r\n");

    Config c = Config::defaults();
    c.mailbox = Mailbox{"localhost", server->imap_port(), "reader", "INBOX"};
    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", feed.url("/feed.ics")));
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "pass word"));
    Facts f = check(c);
    EXPECT_EQ(f.calendar_error, std::nullopt);
    EXPECT_EQ(f.today, std::vector<std::string>{"весь день — Планёрка"});
    ASSERT_EQ(f.mail_error, std::nullopt) << server->log();
    EXPECT_EQ(subjects(f), (std::vector<std::string>{"second", "первое"}));
    auto json = to_json(f);
    EXPECT_EQ(json.begin().key(), "today");
    EXPECT_EQ(json["letters"][0].dump().substr(0, 8), R"({"from":)");

    // A failing feed leaves the letters; a refused login leaves the calendar.
    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", feed.url("/gone.ics")));
    f = check(c);
    EXPECT_EQ(f.calendar_error, "сервер ответил 404 Not Found");
    EXPECT_TRUE(f.today.empty());
    EXPECT_EQ(f.letters.size(), 2u);

    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", feed.url("/feed.ics")));
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "wrong"));
    f = check(c);
    EXPECT_EQ(f.today.size(), 1u);
    ASSERT_TRUE(f.mail_error);
    EXPECT_TRUE(f.mail_error->starts_with("почта не пустила: ")) << *f.mail_error;
    EXPECT_TRUE(f.letters.empty());
}
