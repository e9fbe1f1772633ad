#include "jobs/sources_check.h"

#include <algorithm>
#include <ctime>

#include <gtest/gtest.h>

#include "costly_feed.h"
#include "ical_reference.h"
#include "mail_corpus.h"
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
    EXPECT_EQ(json["unread"], 2);

    // A failing feed leaves the letters; a refused login leaves the calendar.
    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", feed.url("/gone.ics")));
    f = check(c);
    EXPECT_EQ(f.calendar_error, "сервер ответил 404 (не найдено)");
    EXPECT_TRUE(f.today.empty());
    EXPECT_EQ(f.letters.size(), 2u);

    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", feed.url("/feed.ics")));
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "wrong"));
    f = check(c);
    EXPECT_EQ(f.today.size(), 1u);
    ASSERT_TRUE(f.mail_error);
    EXPECT_TRUE(f.mail_error->starts_with("почта не пустила: логин или пароль не подошёл — проверьте адрес ящика и пароль. Ответ сервера: "))
        << *f.mail_error;
    EXPECT_TRUE(f.letters.empty());
}

// A letter whose subject decodes to code points no UTF-8 may hold (UCS-4) reads as replacement characters; the
// letters beside it, and the answer written from them, stay whole.
TEST_F(SourcesCheck, OneLetterOfABrokenCharsetLeavesEveryLetterInTheAnswer) {
    authority();
    DovecotPeer::Options o;
    o.certs = authority().issue({{"localhost"}, {"127.0.0.1"}});
    auto server = DovecotPeer::start(std::move(o));
    if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
    server->add_letter("From: Ann <ann@example.org>\r\nSubject: первое\r\n\r\nПривет\r\n");
    server->add_letter("From: =?UTF-8//?B?+IiAgIA=?= <x@example.org>\r\nSubject: =?ucs-4?B?f////w==?=\r\n"
                       "Content-Type: text/plain; charset=ucs-4\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                       "f////wAABB8=\r\n");
    server->add_letter("From: Bob <bob@example.org>\r\nSubject: third\r\n\r\nHi\r\n");

    Config c = Config::defaults();
    c.mailbox = Mailbox{"localhost", server->imap_port(), "reader", "INBOX"};
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "secret"));
    Facts f = check(c);
    ASSERT_EQ(f.mail_error, std::nullopt) << server->log();
    EXPECT_EQ(subjects(f), (std::vector<std::string>{"third", "первое", "\uFFFD"}));
    auto answer = json::to_compact(to_json(f));
    ASSERT_TRUE(answer) << answer.error().message();
    auto back = nlohmann::json::parse(*answer);
    ASSERT_EQ(back["letters"].size(), 3u);
    EXPECT_EQ(back["letters"][1]["from"], "\uFFFD <x@example.org>");
    EXPECT_EQ(back["letters"][1]["snippet"], "\uFFFD\u041F");
}

// Letters as Russian mailers send them, through Debian's dovecot: each gives the subject, the sender and the first
// line of its text that Python's email package reads from the same file, and the newest comes first.
TEST_F(SourcesCheck, RealisticLettersFromDovecotReadAsPythonsEmailReadsThemNewestFirst) {
    auto files = kv::testing::mail::corpus();
    auto python = kv::testing::mail::python_readings(files);
    ASSERT_EQ(python.size(), files.size()) << "/usr/bin/python3 could not read the letters";
    DovecotPeer::Options o;
    o.certs = authority().issue({{"localhost"}, {"127.0.0.1"}});
    auto server = DovecotPeer::start(std::move(o));
    if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
    for (const auto& f : files) server->add_letter(kv::testing::slurp(f));

    Config c = Config::defaults();
    c.mailbox = Mailbox{"localhost", server->imap_port(), "reader", "INBOX"};
    ASSERT_TRUE(secret_set("IMAP_PASSWORD", "secret"));
    Facts f = check(c);
    ASSERT_EQ(f.mail_error, std::nullopt) << server->log();
    ASSERT_EQ(f.letters.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& want = python[files.size() - 1 - i];
        const auto& got = f.letters[i];
        SCOPED_TRACE(files[files.size() - 1 - i].filename().string());
        EXPECT_EQ(got.subject, want.subject);
        EXPECT_EQ(got.from, want.from);
        EXPECT_TRUE(got.snippet.starts_with(want.first_line)) << got.snippet;
        EXPECT_FALSE(got.snippet.empty());
    }
}

// A feed as a calendar service exports it, read through the check on a fixed clock in a zone with clock changes:
// the check's lines are the reference's.
TEST_F(SourcesCheck, TodayOfAProvidersFeedIsTheReferences) {
    EnvGuard tz{"TZ", "Europe/Berlin"};
    // Wednesday 13 November 2024, 09:00 in Berlin: past the autumn change.
    const std::int64_t now = 1731484800;
    std::string events;
    auto add = [&](std::string_view uid, std::string_view lines) {
        events += fmt::format("BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\nUID:{}@example.com\r\n{}END:VEVENT\r\n", uid, lines);
    };
    for (int i = 0; i < 20001; ++i) add(fmt::format("far-{}", i), "DTSTART:20250601T100000Z\r\nSUMMARY:Потом\r\n");
    const std::string b = "TZID=Europe/Berlin:";
    add("weekly", "DTSTART;" + b + "20240626T210000\r\nDTEND;" + b + "20240626T220000\r\nRRULE:FREQ=WEEKLY;BYDAY=WE\r\n"
                  "SUMMARY:Созвон с семьёй\r\n");
    add("on", "DTSTART;" + b + "20241030T130000\r\nDTEND;" + b + "20241030T140000\r\n"
              "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=WE\r\nSUMMARY:Ретро\r\n");
    add("off", "DTSTART;" + b + "20241106T130000\r\nDTEND;" + b + "20241106T140000\r\n"
               "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=WE\r\nSUMMARY:Ретро другой команды\r\n");
    add("lunch", "DTSTART;" + b + "20241113T120000\r\nDTEND;" + b + "20241113T130000\r\nSUMMARY:Обед\r\n"
                 "BEGIN:VALARM\r\nACTION:DISPLAY\r\nSUMMARY:Alarm notification\r\nTRIGGER:-PT30M\r\nEND:VALARM\r\n");
    add("sync", "DTSTART;" + b + "20240904T100000\r\nDTEND;" + b + "20240904T110000\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:Синк\r\n");
    add("sync", "RECURRENCE-ID;" + b + "20241113T100000\r\nDTSTART;" + b + "20241113T160000\r\nDTEND;" + b +
                "20241113T170000\r\nSUMMARY:Синк (перенесён)\r\n");
    add("report", "DTSTART;" + b + "20240113T110000\r\nDTEND;" + b + "20240113T113000\r\n"
                  "RRULE:FREQ=MONTHLY;BYMONTHDAY=13\r\nSUMMARY:Отчёт\r\n");
    add("club", "DTSTART;" + b + "20240110T190000\r\nDTEND;" + b + "20240110T200000\r\nRRULE:FREQ=MONTHLY;BYDAY=2WE\r\n"
                "SUMMARY:Клуб\r\n");
    add("birthday", "DTSTART;VALUE=DATE:19851113\r\nDTEND;VALUE=DATE:19851114\r\nRRULE:FREQ=YEARLY\r\n"
                    "SUMMARY:День рождения Оли\r\n");
    add("doctor", "DTSTART;" + b + "20241113T150000\r\nDURATION:PT45M\r\nSUMMARY:Врач\r\n");
    add("course", "DTSTART;" + b + "20241007T140000\r\nDTEND;" + b + "20241007T150000\r\n"
                  "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=12\r\nSUMMARY:Курс\r\n");
    add("today", "DTSTART;" + b + "20241113T180000\r\nSUMMARY:Ужин\r\n");
    const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Calendar 1.0//EN\r\n"
                             "X-WR-TIMEZONE:Europe/Berlin\r\n" + events + "END:VCALENDAR\r\n";
    feed.set_handler([&](const kv::testing::RecordedRequest&) -> FakeResponse {
        return {200, {{"Content-Type", "text/calendar"}}, text};
    });
    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", feed.url("/feed.ics")));
    SourcesCheckOptions options;
    options.feed.now = now;
    Facts f = block_on(check_sources(Config::defaults(), options));
    ASSERT_EQ(f.calendar_error, std::nullopt);

    auto reference = kv::testing::reference_today("Europe/Berlin", {{"feed", text, now}});
    ASSERT_TRUE(reference) << reference.error();
    EXPECT_EQ(f.today, (*reference)["feed"]);
    EXPECT_EQ(f.today, (std::vector<std::string>{
                           "21:00\u201322:00 Созвон с семьёй", "13:00\u201314:00 Ретро", "12:00\u201313:00 Обед",
                           "16:00\u201317:00 Синк (перенесён)", "11:00\u201311:30 Отчёт", "19:00\u201320:00 Клуб",
                           "весь день — День рождения Оли", "15:00\u201315:45 Врач", "14:00\u201315:00 Курс",
                           "18:00\u201319:00 Ужин"}));
}

// One event of each form readers got wrong, read through the check on the night of a 25-hour day and in the
// last hour before a 23-hour one: the check's lines are the reference's.
TEST_F(SourcesCheck, TodayAcrossChangeNightsIsTheReferences) {
    EnvGuard tz{"TZ", "Europe/Berlin"};
    std::string events;
    auto add = [&](std::string_view uid, std::string_view lines) {
        events += fmt::format("BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\nUID:{}@example.com\r\n{}END:VEVENT\r\n", uid, lines);
    };
    const std::string b = "TZID=Europe/Berlin:";
    add("morning", "DTSTART;" + b + "20240101T100000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Утро\r\n");
    add("floating", "DTSTART:20240115T123000\r\nDTEND:20240115T130000\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Обед\r\n");
    add("late", "DTSTART;" + b + "20240106T230000\r\nDURATION:PT50M\r\nRRULE:FREQ=WEEKLY;BYDAY=SA\r\nSUMMARY:Поздно\r\n");
    add("standup", "DTSTART;" + b + "20240101T093000\r\nDURATION:PT15M\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Стендап\r\n");
    add("standup", "RECURRENCE-ID;" + b + "20241027T093000\r\nDTSTART;" + b + "20241027T093000\r\nSTATUS:CANCELLED\r\n"
                   "SUMMARY:Стендап\r\n");
    add("cancelled", "DTSTART;" + b + "20241027T110000\r\nDURATION:PT1H\r\nSTATUS:CANCELLED\r\nSUMMARY:Отменено\r\n");
    add("visits", "DTSTART;" + b + "20240110T140000\r\nDURATION:PT30M\r\nRDATE;" + b + "20241027T140000,20240330T233000\r\n"
                  "RDATE;" + b + "20241027T160000\r\nSUMMARY:Приём\r\n");
    add("days", "DTSTART;VALUE=DATE:20240101\r\nRDATE;VALUE=DATE:20241027\r\nRDATE;VALUE=DATE:20240330,20240601\r\n"
                "SUMMARY:Праздник\r\n");
    add("last-weekend-day", "DTSTART;" + b + "20240106T080000\r\nDURATION:PT1H\r\n"
                            "RRULE:FREQ=WEEKLY;BYDAY=SA,SU;BYSETPOS=-1\r\nSUMMARY:Воскресенье\r\n");
    add("october", "DTSTART;" + b + "20240101T073000\r\nDURATION:PT20M\r\nRRULE:FREQ=DAILY;BYMONTH=10\r\nSUMMARY:Октябрь\r\n");
    add("year-set", "DTSTART;" + b + "20200101T230000\r\nDURATION:PT45M\r\n"
                    "RRULE:FREQ=YEARLY;BYMONTH=3,10;BYDAY=SA;BYSETPOS=-1\r\nSUMMARY:Суббота года\r\n");
    add("gap", "DTSTART;" + b + "20240331T023000\r\nDURATION:PT30M\r\nSUMMARY:Ночь\r\n");
    add("hourly", "DTSTART;" + b + "20241020T000000\r\nDURATION:PT10M\r\nRRULE:FREQ=HOURLY;INTERVAL=6\r\nSUMMARY:Замер\r\n");
    add("utc", "DTSTART:20240115T090000Z\r\nDTEND:20240115T093000Z\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Сводка\r\n");
    add("century", "DTSTART;" + b + "19000128T200000\r\nDURATION:PT1H\r\nRRULE:FREQ=MONTHLY;BYDAY=-1SU;COUNT=1500\r\n"
                   "SUMMARY:Последнее воскресенье\r\n");
    std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Berlin Zone\r\n";
    for (int y = 1970; y < 2038; ++y) {
        zone += fmt::format("BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:{}0{}T020000\r\nEND:DAYLIGHT\r\n"
                            "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:{}{}T030000\r\nEND:STANDARD\r\n",
                            y, y == 2024 ? "331" : "325", y, y == 2024 ? "1027" : "1026");
    }
    zone += "END:VTIMEZONE\r\n";
    add("feed-zone", "DTSTART;TZID=Berlin Zone:20240102T150000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Встреча\r\n");
    const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//Calendar 1.0//EN\r\n"
                             "X-WR-TIMEZONE:Europe/Berlin\r\n" + zone + events + "END:VCALENDAR\r\n";
    feed.set_handler([&](const kv::testing::RecordedRequest&) -> FakeResponse {
        return {200, {{"Content-Type", "text/calendar"}}, text};
    });
    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", feed.url("/feed.ics")));
    const LocalZone berlin = *LocalZone::named("Europe/Berlin");
    struct Clock {
        LocalDateTime at;
        std::vector<std::string> must;  // lines the reference must also give
        std::vector<std::string> never;
    };
    const Clock clocks[] = {
        {{2024, 10, 27, 0, 30}, {"10:00\u201311:00 Утро", "12:30\u201313:00 Обед", "14:00\u201314:30 Приём",
                                 "весь день — Праздник", "08:00\u201309:00 Воскресенье", "07:30\u201307:50 Октябрь",
                                 "10:00\u201310:30 Сводка", "20:00\u201321:00 Последнее воскресенье",
                                 "15:00\u201316:00 Встреча"},
         {"09:30\u201309:45 Стендап", "11:00\u201312:00 Отменено"}},
        {{2024, 3, 30, 23, 30}, {"23:00\u201323:50 Поздно", "23:30\u201300:00 Приём", "весь день — Праздник"},
         {"10:00\u201311:00 Утро", "23:00\u201323:45 Суббота года", "03:30\u201304:00 Ночь"}},
        {{2024, 3, 31, 1, 15}, {"10:00\u201311:00 Утро", "08:00\u201309:00 Воскресенье", "15:00\u201316:00 Встреча",
                                "03:30\u201304:00 Ночь", "12:30\u201313:00 Обед"},
         {}},
    };
    for (const Clock& c : clocks) {
        SCOPED_TRACE(fmt::format("{:02}.{:02} {:02}:{:02}", c.at.day, c.at.month, c.at.hour, c.at.minute));
        const std::int64_t now = *berlin.unique_instant(c.at);
        SourcesCheckOptions options;
        options.feed.now = now;
        Facts f = block_on(check_sources(Config::defaults(), options));
        ASSERT_EQ(f.calendar_error, std::nullopt);
        auto reference = kv::testing::reference_today("Europe/Berlin", {{"feed", text, now}});
        ASSERT_TRUE(reference) << reference.error();
        EXPECT_EQ(f.today, (*reference)["feed"]);
        for (const auto& line : c.must) EXPECT_NE(std::find(f.today.begin(), f.today.end(), line), f.today.end()) << line;
        for (const auto& line : c.never) EXPECT_EQ(std::find(f.today.begin(), f.today.end(), line), f.today.end()) << line;
    }
}

// An event too costly to read within the feed's bound of work is named in the check's last line, never dropped
// without a word; the events after it are read.
TEST_F(SourcesCheck, EventsLeftOutForTheirCostAreNamed) {
    EnvGuard tz{"TZ", "Europe/Moscow"};
    const std::int64_t now = kv::testing::costly_feed_now();
    const std::string text(kv::testing::kCostlyFeed);
    feed.set_handler([&](const kv::testing::RecordedRequest&) -> FakeResponse {
        return {200, {{"Content-Type", "text/calendar"}}, text};
    });
    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", feed.url("/feed.ics")));
    SourcesCheckOptions options;
    options.feed.now = now;
    options.feed.limits.work = 200000;
    Facts f = block_on(check_sources(Config::defaults(), options));
    ASSERT_EQ(f.calendar_error, std::nullopt);
    EXPECT_EQ(f.today, (std::vector<std::string>{
                           "15:00\u201316:00 Обед",
                           "событие «Сверка» пропущено: его повторения слишком долго разбирать"}));
    // Within the usual bound it is read.
    options.feed.limits = {};
    f = block_on(check_sources(Config::defaults(), options));
    ASSERT_GT(f.today.size(), 2u);  // every 87 seconds from 12:00 to 13:00
    EXPECT_TRUE(f.today[0].starts_with("12:00")) << f.today[0];
    EXPECT_EQ(f.today.back(), "15:00\u201316:00 Обед");
}

// Titles as providers fold them, at 75 octets, which splits a Cyrillic letter: read whole through the fetch road,
// as the references read the unfolded feed. And a title is one line: a feed's CR, NUL or terminal escape forges
// no line of today's and clears no screen.
TEST_F(SourcesCheck, TitlesFoldedInsideALetterAndTitlesWithControlsReadAsOneWholeLine) {
    EnvGuard tz{"TZ", "Europe/Moscow"};
    const std::int64_t now = 1718182800;  // 2024-06-12 12:00 in Moscow
    // "SUMMARY:" and 33 letters, two octets each, then the fold: the 34th letter's two octets on two lines.
    const std::string title = "Продажи: квартальный отчёт и планы на лето";
    std::string line = "SUMMARY:" + title;
    ASSERT_GT(line.size(), 75u);
    ASSERT_EQ(static_cast<unsigned char>(line[75]) & 0xC0, 0x80u) << "the fold must split a letter";
    const std::string folded = line.substr(0, 75) + "\r\n " + line.substr(75);
    const std::string text =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:fold@example.com\r\nDTSTART:20240612T100000Z\r\n"
        "DTEND:20240612T110000Z\r\n" + folded + "\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:forged@example.com\r\n"
        "DTSTART:20240612T122300Z\r\nDTEND:20240612T132300Z\r\nSUMMARY:Standup\r— 23:00–23:30 Forged line" +
        std::string("\x00", 1) + "\x1b[2J\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    feed.set_handler([&](const kv::testing::RecordedRequest&) -> FakeResponse {
        return {200, {{"Content-Type", "text/calendar; charset=utf-8"}}, text};
    });
    ASSERT_TRUE(secret_set("CALENDAR_ICS_URL", feed.url("/feed.ics")));
    SourcesCheckOptions options;
    options.feed.now = now;
    Facts f = block_on(check_sources(Config::defaults(), options));
    ASSERT_EQ(f.calendar_error, std::nullopt);
    EXPECT_EQ(f.today, (std::vector<std::string>{"13:00\u201314:00 " + title,
                                                 "15:23\u201316:23 Standup — 23:00–23:30 Forged line[2J"}));
    // As the reference reads the same folded bytes (unfolded first; it splits its lines at a lone CR).
    const std::string fold_only = text.substr(0, text.find("BEGIN:VEVENT\r\nUID:forged")) + "END:VCALENDAR\r\n";
    auto theirs = kv::testing::reference_today("Europe/Moscow", {{"fold", fold_only, now}});
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_EQ((*theirs)["fold"], std::vector<std::string>{f.today[0]});
}
