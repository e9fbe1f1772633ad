#include "jobs/calendar/calendar.h"

#include <ctime>
#include <functional>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "base/civil_date.h"
#include "base/text.h"
#include "testing/colliding_keys.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::jobs;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;

namespace {

LocalZone zone(const char* name) {
    auto z = LocalZone::named(name);
    EXPECT_TRUE(z) << name << ": the tzdata package holds the zones";
    return z ? *z : LocalZone::utc();
}

// Wednesday 2024-06-12, 12:00 in Moscow (09:00 UTC).
constexpr std::int64_t kNow = 1718182800;
const LocalZone kMoscow = *LocalZone::named("Europe/Moscow");

std::int64_t moscow(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0) {
    return *kMoscow.unique_instant({y, mo, d, h, mi, 0});
}

// One VEVENT of the given property lines, in a calendar.
std::string feed(const std::vector<std::string>& events) {
    std::string out = "BEGIN:VCALENDAR\r\n";
    for (const auto& e : events) out += "BEGIN:VEVENT\r\n" + e + "END:VEVENT\r\n";
    return out + "END:VCALENDAR\r\n";
}

std::vector<std::int64_t> starts(const std::vector<IcsEvent>& events) {
    std::vector<std::int64_t> out;
    for (const auto& e : events) out.push_back(e.start);
    return out;
}

std::vector<std::int64_t> every(std::int64_t from, std::int64_t step, int n) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < n; ++i) out.push_back(from + i * step);
    return out;
}

constexpr std::int64_t kDay = 86400;

}  // namespace

TEST(IcsValues, DatesAndTimes) {
    struct Row {
        const char* zone;
        const char* text;
        std::optional<IcsTime> expected;
    };
    const Row rows[] = {
        {"Europe/Moscow", "20240612", IcsTime{moscow(2024, 6, 12), true}},
        {"Europe/Moscow", " 20240612T100000Z\t", IcsTime{1718186400, false}},
        {"Europe/Moscow", "20240612T100000ZZ", IcsTime{1718186400, false}},
        {"Europe/Moscow", "20240612T100000", IcsTime{moscow(2024, 6, 12, 10), false}},
        {"Europe/Moscow", "20240612T100000z", std::nullopt},
        {"Europe/Moscow", "20240612T1000", std::nullopt},
        {"Europe/Moscow", "20240612T100000+0300", std::nullopt},
        {"Europe/Moscow", "20240612T100000.5Z", std::nullopt},
        {"Europe/Moscow", "2024-06-12", std::nullopt},
        {"Europe/Moscow", "2024061", std::nullopt},
        {"Europe/Moscow", "20241301", std::nullopt},
        {"Europe/Moscow", "20240230", std::nullopt},
        {"Europe/Moscow", "20240612T240000", std::nullopt},
        {"Europe/Moscow", "+2024061", std::nullopt},
        {"Europe/Moscow", "", std::nullopt},
        // Local times a clock change skips or repeats have no one instant; UTC ones always do.
        {"Europe/Berlin", "20240331T023000", std::nullopt},
        {"Europe/Berlin", "20241027T023000", std::nullopt},
        {"Europe/Berlin", "20241027T023000Z", IcsTime{1729996200, false}},
        {"America/Sao_Paulo", "20181104", std::nullopt},
        {"America/Sao_Paulo", "20181105", IcsTime{1541383200, true}},
        {"America/Havana", "20231105", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} «{}»", row.zone, row.text));
        EXPECT_EQ(parse_ics_datetime(row.text, zone(row.zone)), row.expected);
    }
}

TEST(IcsValues, TextRulePartsAndWeekdays) {
    const std::pair<const char*, const char*> texts[] = {
        {R"(a\,b\;c\\d\nnext)", R"(a,b;c\d next)"},
        {R"(one\Ntwo)", "one two"},
        // Left to right, each escape once.
        {R"(\\nx)", R"(\nx)"},
        {R"(C:\\new\\reports)", R"(C:\new\reports)"},
        {R"(\\\n\\,\\;\\\\)", R"(\ \,\;\\)"},
        {R"(\\\,\\\;\\N)", R"(\,\;\N)"},
        {R"(end\)", R"(end\)"},
        {"  padded \\n", "padded"},
        {R"(\x)", R"(\x)"},
    };
    for (const auto& [in, out] : texts) {
        SCOPED_TRACE(in);
        EXPECT_EQ(ics_unescape(in), out);
    }
    struct Part {
        const char* rule;
        const char* key;
        std::optional<std::string> value;
    };
    const Part parts[] = {
        {"freq=WEEKLY;interval=2", "FREQ", "WEEKLY"},
        {"freq=WEEKLY;interval=2", "INTERVAL", "2"},
        {"FREQ=daily", "FREQ", "daily"},
        {"X;FREQ=DAILY;FREQ=WEEKLY", "FREQ", "DAILY"},
        {"FREQ;COUNT=3", "FREQ", std::nullopt},
        {"BYDAY=MO=1", "BYDAY", "MO=1"},
        {"FREQ=DAILY", "COUNT", std::nullopt},
        {"", "FREQ", std::nullopt},
    };
    for (const auto& p : parts) {
        SCOPED_TRACE(fmt::format("{} {}", p.rule, p.key));
        EXPECT_EQ(rrule_param(p.rule, p.key), p.value);
    }
    const std::pair<const char*, std::optional<unsigned>> days[] = {
        {"MO", 0u}, {" 1TU ", 1u}, {"-1SU", 6u}, {"+2FR", 4u}, {"SA", 5u},
        {"mo", 0u}, {"-1Su", 6u}, {"1XX", std::nullopt}, {"MON", std::nullopt}, {"", std::nullopt}, {"M O", std::nullopt},
    };
    for (const auto& [item, day] : days) {
        SCOPED_TRACE(item);
        EXPECT_EQ(byday_weekday(item), day);
    }
}

TEST(IcsFeed, LinesOfAFeedWithFoldingAlarmsZonesAndExclusions) {
    std::string text = kv::testing::slurp(std::filesystem::path(KV_JOBS_FIXTURES) / "feed.ics");
    auto events = parse_ics(text, kNow, kMoscow);
    EXPECT_EQ(events_today(events, kNow, kMoscow),
              (std::vector<std::string>{"11:30\u201312:30 Планёрка с командой, и гостями", "весь день — День рождения",
                                        "11:30\u201312:30 Зарядка"}));
    ASSERT_GE(events.size(), 8u);
    EXPECT_EQ(events[0], (IcsEvent{"Планёрка с командой, и гостями", moscow(2024, 6, 12, 11, 30),
                                  moscow(2024, 6, 12, 12, 30), false}));
    EXPECT_EQ(events[1], (IcsEvent{"День рождения", moscow(2024, 6, 12), moscow(2024, 6, 13), true}));
    // Mondays and Wednesdays from Monday 3 June, the 5th and the 10th excluded, up to 14 days ahead.
    std::vector<std::int64_t> got;
    for (const auto& e : events)
        if (e.summary == "Стендап") got.push_back(e.start);
    const std::int64_t nine_thirty = moscow(2024, 6, 3, 9, 30);
    EXPECT_EQ(got, (std::vector<std::int64_t>{nine_thirty, nine_thirty + 9 * kDay, nine_thirty + 14 * kDay,
                                              nine_thirty + 16 * kDay, nine_thirty + 21 * kDay, nine_thirty + 23 * kDay}));
    // The event left open at the end of the text gives nothing.
    for (const auto& e : events) EXPECT_NE(e.summary, "Без конца");
}

TEST(IcsFeed, ReadingTheEventsLineByLine) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<IcsEvent> expected;
    };
    const std::int64_t ten = moscow(2024, 6, 12, 10);
    const Row rows[] = {
        {"a continuation first is dropped, LF alone ends lines, CRs at the end go",
         " stray\nBEGIN:VEVENT\r\r\nDTSTART:20240612T100000\nSUMMARY:A\n\tB\n C\r\nEND:VEVENT\n",
         {{"ABC", ten, ten + 3600, false}}},
        {"no DTSTART, or one that does not read", feed({"SUMMARY:x\r\n", "DTSTART:2024\r\nSUMMARY:y\r\n"}), {}},
        {"a second BEGIN drops the open event",
         "BEGIN:VEVENT\r\nDTSTART:20240612T100000\r\nSUMMARY:lost\r\nBEGIN:VEVENT\r\nDTSTART:20240612T100000\r\nEND:VEVENT\r\n",
         {{"", ten, ten + 3600, false}}},
        {"names exact and cut at parameters, values after the first colon outside quotes",
         feed({"dtstart:20240612T090000\r\nDTSTART;TZID=Nowhere/Zone:20240612T100000\r\nSUMMARY;LANGUAGE=ru:a:b\r\n"
               "DTEND:20240612T090000\r\nX-NO-COLON\r\n",
               "DTSTART;TZID=\"(UTC+09:00) Tokyo\";X=1:20240612T100000\r\nSUMMARY;X-A=\"b:c\":d\r\n"}),
         {{"a:b", ten, ten, false}, {"d", ten, ten + 3600, false}}},
        {"TZID names the zone of the time, and of the end's",
         feed({"DTSTART;TZID=Asia/Tokyo:20240612T160000\r\nDTEND;TZID=Europe/London:20240612T090000\r\n"}),
         {{"", ten, ten + 3600, false}}},
        {"an alarm's lines are the alarm's",
         feed({"DTSTART:20240612T100000Z\r\nSUMMARY:event\r\nBEGIN:VALARM\r\nSUMMARY:alarm\r\nDTSTART:20200101T000000Z\r\n"
               "END:VALARM\r\n"}),
         {{"event", 1718186400, 1718186400 + 3600, false}}},
        {"DURATION when there is no DTEND",
         feed({"DTSTART:20240612T100000\r\nDURATION:PT1H30M\r\n", "DTSTART:20240612T100000\r\nDURATION:-PT5M\r\n",
               "DTSTART:20240612T100000\r\nDURATION:P1DT1S\r\n", "DTSTART:20240612T100000\r\nDURATION:soon\r\n",
               "DTSTART:20240612T100000\r\nDURATION:PT5M\r\nDTEND:20240612T101000\r\n"}),
         {{"", ten, ten + 5400, false}, {"", ten, ten, false}, {"", ten, ten + 86401, false},
          {"", ten, ten + 3600, false}, {"", ten, ten + 600, false}}},
        {"lines outside events are skipped", "DTSTART:20240612T100000\r\nEND:VEVENT\r\nSUMMARY:x\r\n", {}},
        {"a later DTSTART that does not read takes the start away",
         feed({"DTSTART:20240612T100000\r\nDTSTART:nope\r\n"}), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_ics(row.text, kNow, kMoscow), row.expected);
    }
}

TEST(IcsFeed, Recurrences) {
    // Monday 10 June 2024, 09:00 in Moscow; the horizon is 26 June 12:00.
    const std::int64_t monday = moscow(2024, 6, 10, 9);
    const std::string start = "DTSTART:20240610T090000\r\n";
    struct Row {
        const char* name;
        std::string lines;
        std::vector<std::int64_t> expected;
    };
    auto mon_wed = [&](int weeks) {
        std::vector<std::int64_t> out;
        for (int w = 0; w < weeks; ++w) {
            out.push_back(monday + w * 7 * kDay);
            out.push_back(monday + (w * 7 + 2) * kDay);
        }
        return out;
    };
    const Row rows[] = {
        {"no rule", start, {monday}},
        {"monthly, the next beyond the horizon", start + "RRULE:FREQ=MONTHLY\r\n", {monday}},
        {"values in any case", start + "RRULE:FREQ=daily;byday=mo,We;Count=3\r\n", {monday, monday + 2 * kDay, monday + 7 * kDay}},
        {"no FREQ", start + "RRULE:INTERVAL=2\r\n", {monday}},
        {"unknown FREQ ignores EXDATE", start + "RRULE:FREQ=FORTNIGHTLY\r\nEXDATE:20240610T090000\r\n", {monday}},
        {"… but not for its RDATEs", start + "RRULE:FREQ=FORTNIGHTLY\r\nRDATE:20240611T090000,20240612T090000\r\n"
                                               "EXDATE:20240610T090000,20240611T090000\r\n", {monday, monday + 2 * kDay}},
        {"… nor for an RDATE period", start + "RRULE:FREQ=DAILY;BYYEARDAY=163\r\nRDATE;VALUE=PERIOD:20240611T090000/PT2H\r\n"
                                            "EXDATE:20240611T090000\r\n", {monday}},
        {"yearly with its first excluded", start + "RRULE:FREQ=YEARLY\r\nEXDATE:20240610T090000\r\n", {}},
        {"monthly by day of the month", "DTSTART:20240131T090000\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-1,13\r\n",
         {moscow(2024, 5, 31, 9), moscow(2024, 6, 13, 9)}},
        {"monthly on the second Tuesday and the last Friday",
         "DTSTART:20240409T090000\r\nRRULE:FREQ=MONTHLY;BYDAY=2TU,-1FR\r\n", {moscow(2024, 5, 31, 9), moscow(2024, 6, 11, 9)}},
        {"monthly on a day some months lack", "DTSTART:20240131T090000\r\nRRULE:FREQ=MONTHLY\r\n", {moscow(2024, 5, 31, 9)}},
        {"monthly on the last working day", "DTSTART:20240531T090000\r\nRRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1\r\n",
         {moscow(2024, 5, 31, 9)}},
        {"yearly on the start's date, 29 February in leap years only",
         "DTSTART;VALUE=DATE:20200229\r\nRRULE:FREQ=YEARLY\r\n", {}},
        {"a date has no time of day: BYHOUR repeats no date",
         "DTSTART;VALUE=DATE:20240611\r\nRRULE:FREQ=DAILY;BYHOUR=8,17;COUNT=2\r\n", {moscow(2024, 6, 11), moscow(2024, 6, 12)}},
        {"yearly by month", "DTSTART:20200613T090000\r\nRRULE:FREQ=YEARLY;BYMONTH=6\r\n", {moscow(2024, 6, 13, 9)}},
        {"yearly with a weekday through the year stays one", "DTSTART:20200613T090000\r\nRRULE:FREQ=YEARLY;BYDAY=20MO\r\n",
         {}},
        {"daily to the horizon", start + "RRULE:FREQ=DAILY\r\n", every(monday, kDay, 17)},
        {"lower-case names", start + "RRULE:freq=WEEKLY;interval=2\r\n", every(monday, 14 * kDay, 2)},
        {"INTERVAL=0", start + "RRULE:FREQ=WEEKLY;INTERVAL=0\r\n", every(monday, 7 * kDay, 3)},
        {"INTERVAL=x", start + "RRULE:FREQ=WEEKLY;INTERVAL=x\r\n", every(monday, 7 * kDay, 3)},
        {"INTERVAL=-3", start + "RRULE:FREQ=DAILY;INTERVAL=-3;COUNT=2\r\n", every(monday, kDay, 2)},
        {"a huge INTERVAL ends the series", start + "RRULE:FREQ=WEEKLY;INTERVAL=15250284452471\r\n", {monday}},
        {"INTERVAL beyond 64 bits", start + "RRULE:FREQ=DAILY;INTERVAL=99999999999999999999;COUNT=2\r\n",
         every(monday, kDay, 2)},
        {"COUNT=3", start + "RRULE:FREQ=DAILY;COUNT=3\r\n", every(monday, kDay, 3)},
        {"COUNT=+2", start + "RRULE:FREQ=DAILY;COUNT=+2\r\n", every(monday, kDay, 2)},
        {"COUNT=-1 is no count", start + "RRULE:FREQ=WEEKLY;COUNT=-1\r\n", every(monday, 7 * kDay, 3)},
        {"COUNT=0", start + "RRULE:FREQ=DAILY;COUNT=0\r\n", {}},
        {"BYDAY", start + "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\n", mon_wed(3)},
        {"BYDAY with COUNT counts occurrences", start + "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=5\r\n",
         {monday, monday + 2 * kDay, monday + 7 * kDay, monday + 9 * kDay, monday + 14 * kDay}},
        {"BYDAY with INTERVAL every other week", start + "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;INTERVAL=2\r\n",
         {monday, monday + 2 * kDay, monday + 14 * kDay, monday + 16 * kDay}},
        {"weeks begin on WKST", "DTSTART:20240609T090000\r\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO;WKST=SU\r\n",
         {moscow(2024, 6, 9, 9), monday, moscow(2024, 6, 23, 9), monday + 14 * kDay}},
        {"BYDAY without a weekday filters nothing", start + "RRULE:FREQ=WEEKLY;BYDAY=1XX\r\n",
         every(monday, 7 * kDay, 3)},
        {"the start is the first instance even off the rule, and not counted", start + "RRULE:FREQ=DAILY;BYDAY=TU;COUNT=2\r\n",
         {monday, monday + kDay, monday + 8 * kDay}},
        {"EXDATE removes and still counts",
         start + "RRULE:FREQ=DAILY;COUNT=3\r\nEXDATE:20240611T090000,20240612T090001\r\n",
         {monday, monday + 2 * kDay}},
        {"EXDATE in UTC and in pieces that do not read",
         start + "RRULE:FREQ=DAILY;COUNT=3\r\nEXDATE:bad,20240610T060000Z\r\nEXDATE:20240612T090000\r\n",
         {monday + kDay}},
        {"UNTIL before the start leaves the start", start + "RRULE:FREQ=DAILY;UNTIL=20240601T000000Z\r\n", {monday}},
        {"UNTIL as a date ends at its local midnight", start + "RRULE:FREQ=DAILY;UNTIL=20240613\r\n",
         every(monday, kDay, 3)},
        {"UNTIL that does not read", start + "RRULE:FREQ=WEEKLY;UNTIL=soon\r\n", every(monday, 7 * kDay, 3)},
        {"a series that begins beyond the horizon", "DTSTART:20240627T090000\r\nRRULE:FREQ=DAILY\r\n", {}},
        {"one event beyond the horizon", "DTSTART:20240627T090000\r\n", {}},
        {"one event at the horizon", "DTSTART:20240626T120000\r\n", {moscow(2024, 6, 26, 12)}},
        {"one event over long before now", "DTSTART:20240528T090000\r\n", {}},
        {"one event over within the horizon", "DTSTART:20240529T130000\r\n", {moscow(2024, 5, 29, 13)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(starts(parse_ics(feed({row.lines}), kNow, kMoscow)), row.expected);
    }
}

TEST(IcsFeed, ARuleFromYearsBackCountsFromItsFirstStart) {
    // Daily at 11:30 Moscow since 1 January 1990; 12 June 2024 is candidate 12581.
    const std::string rule = "DTSTART:19900101T083000Z\r\nDTEND:19900101T093000Z\r\nSUMMARY:Зарядка\r\nRRULE:FREQ=DAILY";
    auto today = [&](std::string extra) {
        return events_today(parse_ics(feed({rule + extra + "\r\n"}), kNow, kMoscow), kNow, kMoscow);
    };
    EXPECT_EQ(today(""), std::vector<std::string>{"11:30\u201312:30 Зарядка"});
    EXPECT_EQ(today(";COUNT=12582"), std::vector<std::string>{"11:30\u201312:30 Зарядка"});
    EXPECT_EQ(today(";COUNT=12581"), std::vector<std::string>{});
    // The same through a weekday list: only the Wednesdays count, 3 January 1990 the first.
    EXPECT_EQ(today(";BYDAY=WE;COUNT=1798"), std::vector<std::string>{"11:30\u201312:30 Зарядка"});
    EXPECT_EQ(today(";BYDAY=WE;COUNT=1797"), std::vector<std::string>{});
    EXPECT_EQ(today(";BYDAY=TU,TH;COUNT=12582"), std::vector<std::string>{});
    // Monthly on the 12th since January 1990: June 2024 is the 414th, its second Wednesday the 413th (January
    // 1990 had passed its own); yearly in January and June, the 70th.
    const std::string monthly = "DTSTART:19900112T083000Z\r\nDTEND:19900112T093000Z\r\nSUMMARY:Зарядка\r\nRRULE:FREQ=";
    auto today_of = [&](std::string rule) {
        return events_today(parse_ics(feed({monthly + rule + "\r\n"}), kNow, kMoscow), kNow, kMoscow);
    };
    EXPECT_EQ(today_of("MONTHLY;COUNT=414"), std::vector<std::string>{"11:30\u201312:30 Зарядка"});
    EXPECT_EQ(today_of("MONTHLY;COUNT=413"), std::vector<std::string>{});
    EXPECT_EQ(today_of("MONTHLY;BYDAY=2WE;COUNT=413"), std::vector<std::string>{"11:30\u201312:30 Зарядка"});
    EXPECT_EQ(today_of("MONTHLY;BYDAY=2WE;COUNT=412"), std::vector<std::string>{});
    EXPECT_EQ(today_of("YEARLY;BYMONTH=1,6;COUNT=70"), std::vector<std::string>{"11:30\u201312:30 Зарядка"});
    EXPECT_EQ(today_of("YEARLY;BYMONTH=1,6;COUNT=69"), std::vector<std::string>{});
    // The recent past is still there: yesterday's, today's and tomorrow's of a three-day run.
    auto three = parse_ics(feed({"DTSTART:20240611T100000\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"}), kNow, kMoscow);
    EXPECT_EQ(starts(three), every(moscow(2024, 6, 11, 10), kDay, 3));
}

// One event under way for millennia, repeated daily since year 1 (a feed of about a hundred bytes), would copy
// its title into every day, each copy a line of today: one event stops at its own bound, a feed of many at the
// bound of bytes, and today's lines at theirs.
TEST(IcsFeed, AnEndlessSeriesIsBounded) {
    const std::string endless = "DTSTART:00010101T000000Z\r\nDTEND:99991231T000000Z\r\nRRULE:FREQ=DAILY\r\nSUMMARY:";
    auto one = parse_ics(feed({endless + "x\r\n"}), kNow, kMoscow);
    ASSERT_EQ(one.size(), kMaxEventOccurrences);
    EXPECT_EQ(one[1].start - one[0].start, kDay);
    auto today = events_today(one, kNow, kMoscow);
    ASSERT_EQ(today.size(), kMaxTodayLines + 1);
    EXPECT_TRUE(today[0].ends_with(" x")) << today[0];
    EXPECT_EQ(today.back(), fmt::format("…и ещё {} событий на сегодня", kMaxEventOccurrences - kMaxTodayLines));

    const std::string title(4096, 'x');
    std::vector<std::string> many(20, endless + title + "\r\n");
    auto events = parse_ics(feed(many), kNow, kMoscow);
    std::size_t bytes = 0;
    for (const auto& e : events) bytes += sizeof(e) + e.summary.size();
    EXPECT_LE(bytes, kMaxOccurrenceBytes + sizeof(IcsEvent) + title.size());
    EXPECT_GT(bytes, kMaxOccurrenceBytes / 2);
    EXPECT_LE(events.size(), kMaxOccurrences);
    // The events the feed's bound cut short are named for it, never dropped without a word.
    const IcsRead crowded = read_ics(feed(many), kNow, kMoscow);
    EXPECT_FALSE(crowded.crowded_out.empty());
    EXPECT_TRUE(crowded.left_out.empty());
    const IcsRead alone = read_ics(feed({endless + "x\r\n"}), kNow, kMoscow);
    EXPECT_TRUE(alone.left_out.empty() && alone.crowded_out.empty());
}

namespace {

// The processor time this thread has spent: what a loaded machine does not stretch the way it stretches the
// clock on the wall.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

// Feeds whose cost used to grow with the square of their size: each now reads in a few milliseconds, so a bound
// of seconds catches the old cost (tens of seconds and more) without depending on the machine's load.
TEST(IcsFeed, CostsGrowWithTheFeedOnly) {
    std::string escapes = "SUMMARY:a";
    for (int i = 0; i < 1000000; ++i) escapes += "\\n";
    escapes += "b\r\n";
    // 200 000 exclusions that match nothing, each looked up by every candidate of a series under way for ages.
    std::string excluded = "EXDATE:";
    for (int i = 0; i < 200000; ++i) excluded += fmt::format("{}0101T120000Z,", 1900 + i % 100);
    excluded += "\r\n";
    const std::string series = "DTSTART:19000101T000000Z\r\nDTEND:21000101T000000Z\r\nRRULE:FREQ=DAILY\r\n";
    struct Row {
        const char* name;
        std::string text;
        std::size_t occurrences;
    };
    // Saved invitations, each a calendar with a block of its own whose yearly rules run from 1601 (as Outlook
    // writes them): each rule's onsets are found around the clock, never walked from its start.
    std::string invitations;
    for (int k = 0; k < 2000; ++k)
        invitations += fmt::format(
            "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Zone\r\nBEGIN:STANDARD\r\nDTSTART:16010101T03{0:02}{1:02}\r\n"
            "TZOFFSETFROM:+0400\r\nTZOFFSETTO:+0300\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYMONTHDAY=25,26,27,28,29,30,31;"
            "BYDAY=SU\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T02{0:02}{1:02}\r\nTZOFFSETFROM:+0300\r\n"
            "TZOFFSETTO:+0400\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=SU;BYSETPOS=-1\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
            "BEGIN:VEVENT\r\nUID:{2}\r\nDTSTART;TZID=Zone:20240612T140000\r\nSUMMARY:Приглашение\r\nEND:VEVENT\r\n"
            "END:VCALENDAR\r\n",
            k / 60, k % 60, k);
    const Row rows[] = {
        {"two thousand zone blocks of their own rules", invitations, 2000},
        {"a title of a million escapes", feed({"DTSTART:20240612T100000\r\n" + escapes}), 1},
        {"two hundred thousand exclusions", feed({series + excluded}), kMaxEventOccurrences},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const double before = thread_seconds();
        auto events = parse_ics(row.text, kNow, kMoscow);
        EXPECT_LT(thread_seconds() - before, 3.0);
        EXPECT_EQ(events.size(), row.occurrences);
    }
    // Blocks whose rules give an onset every minute: each costs at most its own bound, and the feed's blocks
    // together at most theirs; their events are named, by their zone's onsets or, once the feed's work for
    // zones is spent, as past its bound of zones.
    std::string minutes;
    for (int k = 0; k < 300; ++k)
        minutes += fmt::format("BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Zone\r\nBEGIN:STANDARD\r\n"
                               "DTSTART:19700101T0000{0:02}\r\nTZOFFSETFROM:+0400\r\nTZOFFSETTO:+0400\r\n"
                               "RRULE:FREQ=MINUTELY\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:{1}\r\n"
                               "DTSTART;TZID=Zone:20240612T140000\r\nSUMMARY:Минуты\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                               k % 60, k);
    const double before = thread_seconds();
    const IcsRead read = read_ics(minutes, kNow, kMoscow);
    EXPECT_LT(thread_seconds() - before, 3.0);
    EXPECT_TRUE(read.events.empty());
    EXPECT_FALSE(read.dense_zone.empty());
    EXPECT_FALSE(read.unzoned.empty());
    EXPECT_EQ(read.dense_zone.size() + read.unzoned.size(), 300u);
    auto one = parse_ics(feed({"DTSTART:20240612T100000\r\n" + escapes}), kNow, kMoscow);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].summary, "a" + std::string(1000000, ' ') + "b");
}

// A feed of 4 MiB whose UIDs or TZIDs all have one standard hash reads in the time of one of ordinary keys: with
// the standard hash each key walked all the others (4 s for such UIDs where ordinary ones took a tenth).
TEST(IcsFeed, KeysOfOneHashReadInTheTimeOfOrdinaryKeys) {
    constexpr std::size_t kFeedBytes = 4u << 20;
    std::string alphabet;
    for (char c = 0x21; c < 0x7f; ++c)
        if (std::string_view(",;:\"\\").find(c) == std::string_view::npos) alphabet += c;
    struct Row {
        const char* name;
        std::function<std::string(const std::string&)> event;
    };
    const Row rows[] = {
        {"moved instances under their own UIDs",
         [](const std::string& key) {
             return "UID:" + key + "\r\nRECURRENCE-ID:20240612T100000Z\r\nDTSTART:20240612T110000Z\r\n";
         }},
        {"events in zones of their own", [](const std::string& key) { return "UID:u\r\nDTSTART;TZID=" + key + ":20240612T100000\r\n"; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t count = kFeedBytes / (row.event(std::string(32, 'x')).size() + 26);
        const auto colliding = kv::testing::colliding_keys(count, alphabet);
        const auto ordinary = kv::testing::ordinary_keys(count, alphabet);
        const std::size_t one = std::hash<std::string_view>{}(colliding.front());
        for (const auto& k : colliding) ASSERT_EQ(std::hash<std::string_view>{}(k), one) << "the keys are of one hash";
        auto seconds = [&](const std::vector<std::string>& keys) {
            std::vector<std::string> events;
            for (const auto& k : keys) events.push_back(row.event(k));
            const std::string text = feed(events);
            EXPECT_GE(text.size(), kFeedBytes - 4096);
            const double before = thread_seconds();
            IcsRead read = read_ics(text, kNow, kMoscow);
            const double took = thread_seconds() - before;
            EXPECT_FALSE(read.events.empty());
            return took;
        };
        const double plain = seconds(ordinary);
        const double flood = seconds(colliding);
        EXPECT_LT(flood, plain + 2.0) << "ordinary keys " << plain << " s";
    }
}

TEST(IcsFeed, TodaysLinesBoundedInCountAndSize) {
    auto events_of = [](std::size_t n, const std::string& title) {
        std::vector<IcsEvent> out(n, IcsEvent{title, moscow(2024, 6, 12, 13), moscow(2024, 6, 12, 14), false});
        return out;
    };
    const std::pair<std::size_t, const char*> counts[] = {
        {50, nullptr},
        {51, "…и ещё 1 событие на сегодня"},
        {53, "…и ещё 3 события на сегодня"},
        {61, "…и ещё 11 событий на сегодня"},
        {71, "…и ещё 21 событие на сегодня"},
        {162, "…и ещё 112 событий на сегодня"},
    };
    for (const auto& [n, last] : counts) {
        SCOPED_TRACE(n);
        auto lines = events_today(events_of(n, "встреча"), kNow, kMoscow);
        ASSERT_EQ(lines.size(), last ? kMaxTodayLines + 1 : n);
        EXPECT_EQ(lines[0], "13:00\u201314:00 встреча");
        if (last) {
            EXPECT_EQ(lines.back(), last);
        }
    }
    // A long title is cut to its first characters; lines that would pass the size bound are counted instead.
    std::string title;
    for (int i = 0; i < 400; ++i) title += "ж";
    auto lines = events_today(events_of(40, title), kNow, kMoscow);
    ASSERT_GT(lines.size(), 1u);
    const std::string line = lines[0];
    EXPECT_EQ(kv::text::char_count(line), kMaxTodayLineChars + 1);
    EXPECT_TRUE(line.ends_with("жж…"));
    std::size_t bytes = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) bytes += lines[i].size();
    EXPECT_LE(bytes, kMaxTodayBytes);
    EXPECT_EQ(lines.back(), fmt::format("…и ещё {} событий на сегодня", 40 - (lines.size() - 1)));
    EXPECT_EQ(lines.size() - 1, kMaxTodayBytes / line.size());
}

TEST(IcsFeed, TodaysLinesOnTheLocalClock) {
    std::vector<IcsEvent> events = {
        {"утро", moscow(2024, 6, 12, 9), moscow(2024, 6, 12, 10), false},
        {"обед", moscow(2024, 6, 12, 11, 30), moscow(2024, 6, 12, 12, 30), false},
        {"полночь", moscow(2024, 6, 13), moscow(2024, 6, 13, 1), false},
        {"до полуночи", moscow(2024, 6, 12, 23, 59), moscow(2024, 6, 13, 0, 5), false},
        {"праздник", moscow(2024, 6, 12), moscow(2024, 6, 13), true},
        {"кончилось сейчас", moscow(2024, 6, 12, 11), kNow, false},
    };
    EXPECT_EQ(events_today(events, kNow, kMoscow),
              (std::vector<std::string>{"11:30\u201312:30 обед", "23:59\u201300:05 до полуночи", "весь день — праздник"}));

    // A floating time is a time of the wall clock: a daily 09:00 from before the spring change stays at 09:00.
    LocalZone berlin = zone("Europe/Berlin");
    std::int64_t now = *berlin.unique_instant({2024, 4, 1, 8, 0, 0});
    auto lines = events_today(parse_ics(feed({"DTSTART:20240325T090000\r\nRRULE:FREQ=DAILY\r\nSUMMARY:x\r\n"}), now, berlin),
                              now, berlin);
    EXPECT_EQ(lines, std::vector<std::string>{"09:00\u201310:00 x"});

    // When the next midnight is skipped, the day ends where the clock jumps past it: 01:30 is tomorrow's.
    struct Row {
        const char* zone;
        LocalDateTime now, event;
    };
    const Row rows[] = {
        {"America/Sao_Paulo", {2018, 11, 3, 12, 0, 0}, {2018, 11, 4, 1, 30, 0}},
        {"America/Havana", {2023, 11, 4, 12, 0, 0}, {2023, 11, 5, 1, 30, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.zone);
        LocalZone z = zone(row.zone);
        std::int64_t at = *z.unique_instant(row.now);
        std::int64_t event = *z.unique_instant(row.event);
        auto got = events_today({{"ночь", event, event + 600, false}, {"вечер", at + 11 * 3600, at + 11 * 3600 + 600, false}}, at, z);
        EXPECT_EQ(got, std::vector<std::string>{"23:00\u201323:10 вечер"});
    }
}

TEST(IcsFetch, AnswersOfTheServer) {
    FakeHttpServer server;
    const std::int64_t soon = unix_now() + 3600;
    const std::string at = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(static_cast<std::time_t>(soon)));
    std::string ics = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:" + at + "\r\nSUMMARY:Встреча\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    server.set_handler([&](const kv::testing::RecordedRequest& r) -> FakeResponse {
        if (r.path == "/feed.ics") return {200, {{"Content-Type", "text/calendar"}}, ics};
        if (r.path == "/empty") return {204, {}, ""};
        if (r.path == "/html") return {200, {{"Content-Type", "text/html"}}, "<html><body>Войдите</body></html>"};
        if (r.path == "/blank") return {200, {}, ""};
        if (r.path == "/events-only") return {200, {}, ics.substr(ics.find("BEGIN:VEVENT"))};
        if (r.path == "/lower") return {200, {}, "\xEF\xBB\xBF" "begin:vcalendar\r\nend:vcalendar\r\n"};
        if (r.path == "/folded") return {200, {}, "BEG\r\n IN:VCAL\n\tENDAR\r\nEND:VCALENDAR\r\n"};
        if (r.path == "/hop1") return {302, {{"Location", "/hop2"}}, ""};
        if (r.path == "/hop2") return {301, {{"Location", server.url("/feed.ics")}}, ""};
        if (r.path == "/local") return {302, {{"Location", "file:///etc/passwd"}}, ""};
        if (r.path == "/broken") return {200, {}, "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:" + at + "\r\nSUMMARY:a\xff" "b\r\nEND:VEVENT\r\n"};
        if (r.path == "/gone") return {404, {}, "secret page"};
        return {500, {}, ""};
    });
    auto fetch = [](std::string address, FetchOptions o = {}) { return block_on(fetch_ics(std::move(address), o)); };

    auto plain = fetch(" \x01" + server.url("/feed.ics") + " \r\n");
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_EQ(plain->size(), 1u);
    EXPECT_EQ((*plain)[0].summary, "Встреча");
    EXPECT_EQ((*plain)[0].start, soon);
    auto inner = fetch(server.url("/fe\t\ned.ics"));
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_EQ(inner->size(), 1u);

    // No content is an empty day; a calendar in any letter case is read; any other answer is no calendar.
    for (const char* empty : {"/empty", "/lower", "/folded"}) {
        SCOPED_TRACE(empty);
        auto r = fetch(server.url(empty));
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->empty());
    }
    for (const char* page : {"/html", "/blank", "/events-only"}) {
        SCOPED_TRACE(page);
        auto r = fetch(server.url(page));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kNotACalendar);
    }
    auto redirected = fetch(server.url("/hop1"));
    ASSERT_TRUE(redirected) << redirected.error();
    EXPECT_EQ(redirected->size(), 1u);
    // A plain client: no header of the application's own.
    for (const auto& r : server.requests()) EXPECT_FALSE(r.header("User-Agent")) << r.path;

    auto broken = fetch(server.url("/broken"));
    ASSERT_TRUE(broken);
    ASSERT_EQ(broken->size(), 1u);
    EXPECT_EQ((*broken)[0].summary, "a\uFFFDb");

    auto local_file = fetch(server.url("/local"));
    ASSERT_FALSE(local_file);
    EXPECT_EQ(local_file.error(), "разрешены только адреса http и https");
    auto file_address = fetch("file:///etc/passwd");
    ASSERT_FALSE(file_address);
    EXPECT_EQ(file_address.error(), "разрешены только адреса http и https");

    struct Refused {
        const char* path;
        const char* text;
    };
    for (const auto& [path, text] : {Refused{"/gone", "сервер ответил 404 (не найдено)"},
                                     Refused{"/fails", "сервер ответил 500 (внутренняя ошибка сервера)"}}) {
        SCOPED_TRACE(path);
        auto r = fetch(server.url(std::string(path) + "?token=s3cret"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text);
    }
}

TEST(IcsFetch, FailuresNeverNameTheAddress) {
    std::string address, gone_port;
    {
        FakeHttpServer gone;
        address = gone.url("/private/feed.ics?key=s3cret");
        gone_port = std::to_string(gone.port());
    }
    auto refused = block_on(fetch_ics(address));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("не удалось соединиться: ")) << refused.error();

    FakeHttpServer slow;
    FakeResponse hang;
    hang.hang = true;
    slow.set_default(hang);
    FetchOptions quick;
    quick.timeout = std::chrono::milliseconds(300);
    auto timed_out = block_on(fetch_ics(slow.url("/private/feed.ics?key=s3cret"), quick));
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().starts_with("сервер не ответил вовремя")) << timed_out.error();
    EXPECT_EQ(timed_out.error().find("нет ответа вовремя"), std::string::npos) << timed_out.error();

    for (const auto& text : {refused.error(), timed_out.error()}) {
        SCOPED_TRACE(text);
        for (std::string secret : {std::string("127.0.0.1"), std::string("private"), std::string("s3cret"),
                                   std::to_string(slow.port()), gone_port, std::string("port")})
            EXPECT_EQ(text.find(secret), std::string::npos);
    }
}

// Where python3-recurring-ical-events reads otherwise (the quirks its differential test counts), the lines as
// RFC 5545 gives them, in Berlin on the day of the autumn change and the week around it.
TEST(IcsFeed, FormsTheReferenceReadsOtherwise) {
    const LocalZone berlin = zone("Europe/Berlin");
    auto at = [&](int y, unsigned mo, unsigned d, unsigned h, unsigned mi) { return *berlin.unique_instant({y, mo, d, h, mi, 0}); };
    struct Row {
        const char* name;
        std::string lines;
        std::int64_t now;
        std::vector<std::string> expected;
    };
    const std::string b = "TZID=Europe/Berlin:";
    const Row rows[] = {
        // 02:30 is passed twice on 27 October: the first pass, still in summer time (00:30 UTC).
        {"a repeated time is its first pass", "DTSTART;" + b + "20241027T023000\r\nDURATION:PT30M\r\nSUMMARY:a\r\n",
         at(2024, 10, 27, 1, 0), {"02:30 (UTC+2)\u201302:00 (UTC+1) a"}},
        {"a local UNTIL stays in the series' zone",
         "DTSTART;" + b + "20241021T010000\r\nDURATION:PT20M\r\nRRULE:FREQ=DAILY;UNTIL=20241027T003000\r\nSUMMARY:b\r\n",
         at(2024, 10, 27, 0, 10), {}},
        {"… which it reaches until then",
         "DTSTART;" + b + "20241021T010000\r\nDURATION:PT20M\r\nRRULE:FREQ=DAILY;UNTIL=20241027T003000\r\nSUMMARY:b\r\n",
         at(2024, 10, 26, 0, 50), {"01:00\u201301:20 b"}},
        {"a date UNTIL ends at the midnight of the series' zone",
         "DTSTART;" + b + "20241021T003000\r\nDURATION:PT20M\r\nRRULE:FREQ=DAILY;UNTIL=20241027\r\nSUMMARY:c\r\n",
         at(2024, 10, 27, 0, 10), {}},
        {"… which it reaches until then",
         "DTSTART;" + b + "20241021T003000\r\nDURATION:PT20M\r\nRRULE:FREQ=DAILY;UNTIL=20241027\r\nSUMMARY:c\r\n",
         at(2024, 10, 26, 0, 10), {"00:30\u201300:50 c"}},
        {"THISANDFUTURE moves the named instance and every later one",
         "UID:s\r\nDTSTART;" + b + "20241021T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nSUMMARY:d\r\n"
         "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID;RANGE=THISANDFUTURE;" + b + "20241025T090000\r\n"
         "DTSTART;" + b + "20241025T110000\r\nDURATION:PT30M\r\nSUMMARY:d later\r\n",
         at(2024, 10, 27, 8, 0), {"11:00\u201311:30 d later"}},
        {"a THISANDFUTURE move by whole days keeps the hour across a change",
         "UID:w\r\nDTSTART;" + b + "20241004T100000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:w\r\n"
         "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:w\r\nRECURRENCE-ID;RANGE=THISANDFUTURE;" + b + "20241018T100000\r\n"
         "DTSTART;" + b + "20241021T100000\r\nDURATION:PT1H\r\nSUMMARY:w Monday\r\n",
         at(2024, 10, 28, 8, 0), {"10:00\u201311:00 w Monday"}},
        {"an all-day range lasts the 25-hour day",
         "UID:a\r\nDTSTART;VALUE=DATE:20241020\r\nRRULE:FREQ=DAILY\r\nSUMMARY:a\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\n"
         "UID:a\r\nRECURRENCE-ID;RANGE=THISANDFUTURE;VALUE=DATE:20241022\r\nDTSTART;VALUE=DATE:20241022\r\n"
         "SUMMARY:a later\r\n",
         at(2024, 10, 27, 23, 30), {"весь день — a later"}},
        {"an all-day range moved by whole days across a change",
         "UID:m\r\nDTSTART;VALUE=DATE:20241004\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:m\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\n"
         "UID:m\r\nRECURRENCE-ID;RANGE=THISANDFUTURE;VALUE=DATE:20241018\r\nDTSTART;VALUE=DATE:20241021\r\n"
         "SUMMARY:m Monday\r\n",
         at(2024, 10, 27, 23, 30), {}},
        {"… on its Monday",
         "UID:m\r\nDTSTART;VALUE=DATE:20241004\r\nRRULE:FREQ=WEEKLY\r\nSUMMARY:m\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\n"
         "UID:m\r\nRECURRENCE-ID;RANGE=THISANDFUTURE;VALUE=DATE:20241018\r\nDTSTART;VALUE=DATE:20241021\r\n"
         "SUMMARY:m Monday\r\n",
         at(2024, 10, 28, 12, 0), {"весь день — m Monday"}},
        // Moved on the wall clock by the local dates' difference and the times of day's, whichever way each goes:
        // the instance of the 29th (after the change) lands on the 26th (before it) at 10:45.
        {"a THISANDFUTURE move three days earlier at 10:45 across a change",
         "UID:e\r\nDTSTART;" + b + "20241021T100000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nSUMMARY:e\r\n"
         "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:e\r\nRECURRENCE-ID;RANGE=THISANDFUTURE;" + b + "20241028T100000\r\n"
         "DTSTART;" + b + "20241025T104500\r\nDURATION:PT1H\r\nSUMMARY:e earlier\r\n",
         at(2024, 10, 26, 8, 0), {"10:00\u201311:00 e", "10:45\u201311:45 e earlier"}},
        {"a THISANDFUTURE move to the next day at 09:30 across a change",
         "UID:n\r\nDTSTART;" + b + "20241021T100000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nSUMMARY:n\r\n"
         "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:n\r\nRECURRENCE-ID;RANGE=THISANDFUTURE;" + b + "20241025T100000\r\n"
         "DTSTART;" + b + "20241026T093000\r\nDURATION:PT1H\r\nSUMMARY:n next day\r\n",
         at(2024, 10, 27, 8, 0), {"09:30\u201310:30 n next day"}},
        {"a cancelled THISANDFUTURE ends the series there",
         "UID:t\r\nDTSTART;" + b + "20241021T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nSUMMARY:e\r\n"
         "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:t\r\nRECURRENCE-ID;RANGE=THISANDFUTURE;" + b + "20241025T090000\r\n"
         "DTSTART;" + b + "20241025T090000\r\nSTATUS:CANCELLED\r\n",
         at(2024, 10, 27, 8, 0), {}},
        {"an X-WR-TIMEZONE the zone database does not know leaves floating times local",
         "DTSTART:20241027T120000\r\nDURATION:PT1H\r\nSUMMARY:f\r\nEND:VEVENT\r\nX-WR-TIMEZONE:Mars/Olympus\r\n"
         "BEGIN:VEVENT\r\nDTSTART:20241027T150000\r\nSUMMARY:g\r\n",
         at(2024, 10, 27, 8, 0), {"12:00\u201313:00 f", "15:00\u201316:00 g"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(events_today(parse_ics(feed({row.lines}), row.now, berlin), row.now, berlin), row.expected);
    }
}

// Rules within the day expand within the day, on the series' clock, around now only.
TEST(IcsFeed, RulesWithinTheDay) {
    const std::string start = "DTSTART:20240612T100000\r\nDURATION:PT5M\r\n";
    auto count = [&](std::string rule) { return events_today(parse_ics(feed({start + rule + "\r\n"}), kNow, kMoscow), kNow, kMoscow); };
    EXPECT_EQ(count("RRULE:FREQ=HOURLY;INTERVAL=4"),
              (std::vector<std::string>{"14:00\u201314:05 ", "18:00\u201318:05 ", "22:00\u201322:05 "}));
    EXPECT_EQ(count("RRULE:FREQ=HOURLY;BYHOUR=13,23;BYMINUTE=0,30"),
              (std::vector<std::string>{"13:00\u201313:05 ", "13:30\u201313:35 ", "23:00\u201323:05 ", "23:30\u201323:35 "}));
    EXPECT_EQ(count("RRULE:FREQ=MINUTELY;INTERVAL=20;BYHOUR=23").size(), 3u);
    EXPECT_EQ(count("RRULE:FREQ=SECONDLY;INTERVAL=3600;COUNT=5"),
              (std::vector<std::string>{"12:00\u201312:05 ", "13:00\u201313:05 ", "14:00\u201314:05 "}));
    // Counted from a start years back without walking every hour since (floating: hours of the wall clock).
    const std::string old = "DTSTART:20100612T120000\r\nDURATION:PT5M\r\n";
    const std::int64_t hours = (days_from_civil(2024, 6, 12) - days_from_civil(2010, 6, 12)) * 24;
    auto from_old = [&](std::int64_t n) {
        return events_today(parse_ics(feed({old + fmt::format("RRULE:FREQ=HOURLY;COUNT={}\r\n", n)}), kNow, kMoscow), kNow, kMoscow);
    };
    EXPECT_EQ(from_old(hours + 1), std::vector<std::string>{"12:00\u201312:05 "});
    EXPECT_EQ(from_old(hours + 2), (std::vector<std::string>{"12:00\u201312:05 ", "13:00\u201313:05 "}));
    EXPECT_EQ(from_old(hours), std::vector<std::string>{});
}

// A feed's work is bounded as a whole: an event that needs more than is left is left out whole and named, while
// every later event keeps its own share, so the first events never hide the last.
TEST(IcsFeed, EventsPastTheFeedsWorkAreLeftOutAndNamed) {
    // Counted day by day since year 1000: its calendar of BYMONTH and a 29-day cycle of its seconds is too long
    // to be kept once, so it costs about a unit a day (some 750 000).
    const std::string costly = "DTSTART:10000101T120000\r\nDURATION:PT1S\r\n"
                               "RRULE:FREQ=SECONDLY;INTERVAL=87;BYMONTH=6;BYHOUR=12;COUNT=100000000\r\nSUMMARY:";
    const std::string cheap = "DTSTART:20240612T150000\r\nSUMMARY:дёшево\r\n";
    auto titles = [](const IcsRead& r) {
        std::vector<std::string> out;
        for (const auto& e : r.events) out.push_back(e.summary);
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    // Within the default bound it is read, today's instances with it.
    IcsRead whole = read_ics(feed({costly + "дорого\r\n", cheap}), kNow, kMoscow);
    EXPECT_EQ(titles(whole), (std::vector<std::string>{"дорого", "дёшево"}));
    EXPECT_TRUE(whole.left_out.empty());
    EXPECT_FALSE(events_today(whole.events, kNow, kMoscow).empty());

    // Past a smaller one it is left out and named, and the cheap events after it are all still there.
    std::vector<std::string> many;
    for (int i = 0; i < 4; ++i) many.push_back(costly + fmt::format("дорого {}\r\n", i));
    for (int i = 0; i < 50; ++i) many.push_back(cheap);
    IcsRead bounded = read_ics(feed(many), kNow, kMoscow, IcsLimits{1'000'000});
    ASSERT_GE(bounded.left_out.size(), 3u);
    EXPECT_EQ(bounded.left_out.back(), "дорого 3");
    std::size_t cheap_ones = 0;
    for (const auto& e : bounded.events) cheap_ones += e.summary == "дёшево";
    EXPECT_EQ(cheap_ones, 50u);
    EXPECT_EQ(left_out_line({"дорого 3"}), "событие «дорого 3» пропущено: его повторения слишком долго разбирать");
    EXPECT_EQ(left_out_line({"a", "b", "c", "d", "e"}),
              "события «a», «b», «c» и ещё 2 пропущены: их повторения слишком долго разбирать");
}

// Every rule part RFC 5545 defines, names and values in any case, COUNT series begun long ago, rules by minutes
// from yesterday, and DURATION's days across a change: today's lines in Berlin, as both references give them but
// where the RFC decides (a day of a DURATION is a day of the wall clock, RFC 5545 3.3.6; python3-icalendar adds
// 24 hours and libical steps a rule by minutes anew after each hour that BYHOUR leaves out).
TEST(IcsFeed, RulePartsNamesInAnyCaseAndLongSeries) {
    const LocalZone berlin = zone("Europe/Berlin");
    auto at = [&](int y, unsigned mo, unsigned d, unsigned h, unsigned mi = 0) {
        return *berlin.unique_instant({y, mo, d, h, mi, 0});
    };
    const std::string b = "DTSTART;TZID=Europe/Berlin:";
    struct Row {
        const char* name;
        std::string lines;
        std::int64_t now;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"week 29's Wednesday since 2010", b + "20100721T100000\r\nDURATION:PT1H\r\nRRULE:FREQ=YEARLY;BYWEEKNO=29;BYDAY=WE\r\nSUMMARY:w\r\n",
         at(2024, 7, 17, 8), {"10:00\u201311:00 w"}},
        {"the year's 351st day since 2020", b + "20201216T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=YEARLY;BYYEARDAY=351\r\nSUMMARY:y\r\n",
         at(2024, 12, 16, 8), {"09:00\u201310:00 y"}},
        {"… and its 16th from the end", b + "20201216T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=YEARLY;BYYEARDAY=-16\r\nSUMMARY:n\r\n",
         at(2024, 12, 16, 8), {"09:00\u201310:00 n"}},
        {"every seven minutes of nine o'clock from yesterday noon",
         b + "20240716T120000\r\nDURATION:PT1M\r\nRRULE:FREQ=MINUTELY;INTERVAL=7;BYHOUR=9\r\nSUMMARY:m\r\n", at(2024, 7, 17, 8),
         {"09:00\u201309:01 m", "09:07\u201309:08 m", "09:14\u201309:15 m", "09:21\u201309:22 m", "09:28\u201309:29 m",
          "09:35\u201309:36 m", "09:42\u201309:43 m", "09:49\u201309:50 m", "09:56\u201309:57 m"}},
        {"working hours since 2020, counted",
         b + "20200106T090000\r\nDURATION:PT30M\r\nRRULE:FREQ=HOURLY;BYHOUR=9,10,11,12,13,14,15,16,17;BYDAY=MO,TU,WE,TH,FR;"
             "COUNT=100000\r\nSUMMARY:h\r\n",
         at(2024, 7, 17, 15, 10), {"15:00\u201315:30 h", "16:00\u201316:30 h", "17:00\u201317:30 h"}},
        {"December days since 1900, counted", b + "19001201T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;BYMONTH=12;COUNT=9000\r\nSUMMARY:d\r\n",
         at(2024, 12, 16, 8), {"09:00\u201310:00 d"}},
        {"… which COUNT has ended", b + "19001201T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;BYMONTH=12;COUNT=3800\r\nSUMMARY:d\r\n",
         at(2024, 12, 16, 8), {}},
        {"a day's DURATION across the spring change", b + "20240330T100000\r\nDURATION:P1D\r\nSUMMARY:p\r\n", at(2024, 3, 31, 8),
         {"10:00\u201310:00 p"}},
        {"names and values in lower and mixed case",
         "dtstart;tzid=Europe/Berlin:20240715T090000\r\nDuration:PT1H\r\nrrule:freq=daily;byday=we,Th\r\n"
         "Exdate;Value=Date:20240718\r\nsummary:Case Kept\r\n",
         at(2024, 7, 17, 8), {"09:00\u201310:00 Case Kept"}},
        {"a cancellation in lower case", b + "20240717T090000\r\nstatus:cancelled\r\nSUMMARY:c\r\n", at(2024, 7, 17, 8), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = "begin:vcalendar\r\nBegin:VEvent\r\nUID:1\r\n" + row.lines + "end:vevent\r\nEND:VCALENDAR\r\n";
        EXPECT_EQ(events_today(parse_ics(text, row.now, berlin), row.now, berlin), row.expected);
    }
}

// Feeds of forms exporters write beside the everyday ones: a meeting as its organiser last sent it (SEQUENCE, then
// DTSTAMP), calendars one after another each in its own zones, RDATE periods, one-day events with their end at
// their start, and titles with control characters. Today's lines in Moscow at 12:00 (09:00 UTC).
TEST(IcsFeed, VersionsCalendarsPeriodsAndOneDayEvents) {
    const std::string cal = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n", end = "END:VCALENDAR\r\n";
    auto ev = [](const std::string& lines) { return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n"; };
    const std::string office3 = "BEGIN:VTIMEZONE\r\nTZID:Office\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                                "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    const std::string office9 = "BEGIN:VTIMEZONE\r\nTZID:Office\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                                "TZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    const std::string series = "UID:s\r\nSEQUENCE:0\r\nDTSTART:20240610T100000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Синк\r\n";
    const std::string meeting = "UID:s\r\nSEQUENCE:0\r\nDTSTAMP:20240601T000000Z\r\nDTSTART:20240610T150000\r\n"
                                "DURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Синк\r\n";
    auto imip = [&](const char* method, const std::string& lines) {
        return cal + "METHOD:" + method + "\r\n" + ev(lines) + end;
    };
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"the later SEQUENCE of a meeting, whatever its place",
         cal + ev("UID:m\r\nSEQUENCE:1\r\nDTSTART:20240612T150000\r\nSUMMARY:Встреча\r\n") +
             ev("UID:m\r\nSEQUENCE:0\r\nDTSTART:20240612T100000\r\nSUMMARY:Встреча\r\n") + end,
         {"15:00\u201316:00 Встреча"}},
        {"the latest of two overrides of one instance",
         cal + ev(series) +
             ev("UID:s\r\nRECURRENCE-ID:20240612T100000\r\nSEQUENCE:2\r\nDTSTART:20240612T160000\r\nSUMMARY:Синк 16\r\n") +
             ev("UID:s\r\nRECURRENCE-ID:20240612T100000\r\nSEQUENCE:1\r\nDTSTART:20240612T140000\r\nSUMMARY:Синк 14\r\n") + end,
         {"16:00\u201317:00 Синк 16"}},
        {"a meeting and its cancellation in one calendar",
         cal + ev("UID:c\r\nDTSTART:20240612T150000\r\nSUMMARY:Отменят\r\n") +
             ev("UID:c\r\nSEQUENCE:1\r\nSTATUS:CANCELLED\r\nDTSTART:20240612T150000\r\nSUMMARY:Отменят\r\n") + end,
         {}},
        {"a tie of SEQUENCE goes to the latest DTSTAMP",
         cal + ev("UID:t\r\nDTSTAMP:20240602T000000Z\r\nDTSTART:20240612T160000\r\nSUMMARY:Позже\r\n") +
             ev("UID:t\r\nDTSTAMP:20240601T000000Z\r\nDTSTART:20240612T140000\r\nSUMMARY:Раньше\r\n") + end,
         {"16:00\u201317:00 Позже"}},
        {"versions across calendars",
         cal + ev("UID:x\r\nSEQUENCE:2\r\nDTSTART:20240612T170000\r\nSUMMARY:Перенос\r\n") + end + cal +
             ev("UID:x\r\nSEQUENCE:1\r\nDTSTART:20240612T130000\r\nSUMMARY:Перенос\r\n") + end,
         {"17:00\u201318:00 Перенос"}},
        {"each calendar's X-WR-TIMEZONE for its own floating times",
         cal + "X-WR-TIMEZONE:America/New_York\r\n" + ev("DTSTART:20240612T090000\r\nSUMMARY:Нью-Йорк\r\n") + end + cal +
             "X-WR-TIMEZONE:Asia/Tokyo\r\n" + ev("DTSTART:20240612T190000\r\nSUMMARY:Токио\r\n") + end,
         {"16:00\u201317:00 Нью-Йорк", "13:00\u201314:00 Токио"}},
        {"each calendar's block of one TZID for its own events",
         cal + office3 + ev("DTSTART;TZID=Office:20240612T140000\r\nSUMMARY:Офис +3\r\n") + end + cal + office9 +
             ev("DTSTART;TZID=Office:20240612T200000\r\nSUMMARY:Офис +9\r\n") + end,
         {"14:00\u201315:00 Офис +3", "14:00\u201315:00 Офис +9"}},
        {"RDATE periods with their own ends",
         cal + ev("DTSTART:20240611T100000Z\r\nDTEND:20240611T110000Z\r\n"
                  "RDATE;VALUE=PERIOD:20240612T100000Z/20240612T130000Z,20240612T140000Z/PT30M\r\nSUMMARY:Смена\r\n") + end,
         {"13:00\u201316:00 Смена", "17:00\u201317:30 Смена"}},
        {"a day's event with its end at its start",
         cal + ev("DTSTART;VALUE=DATE:20240612\r\nDTEND;VALUE=DATE:20240612\r\nSUMMARY:День А\r\n") +
             ev("DTSTART;VALUE=DATE:20240612\r\nDURATION:PT0S\r\nSUMMARY:День Б\r\n") + end,
         {"весь день — День А", "весь день — День Б"}},
        {"a daily rule by days of the year is its start alone",
         cal + ev("DTSTART:20240610T150000\r\nRRULE:FREQ=DAILY;BYYEARDAY=164\r\nSUMMARY:Никогда\r\n") + end, {}},
        {"a zone block whose onsets are RDATEs",
         cal + "BEGIN:VTIMEZONE\r\nTZID:Onsets\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0500\r\n"
               "TZOFFSETTO:+0400\r\nRDATE:20231029T030000,20241027T030000\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
               "DTSTART:19700329T020000\r\nTZOFFSETFROM:+0400\r\nTZOFFSETTO:+0500\r\nRDATE:20240331T020000\r\n"
               "RDATE:20250330T020000\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n" +
             ev("DTSTART;TZID=Onsets:20240612T150000\r\nSUMMARY:Пояс\r\n") + end,
         {"13:00\u201314:00 Пояс"}},
        {"a series written one instance a record",
         cal + ev("UID:f\r\nDTSTAMP:20240601T000000Z\r\nDTSTART:20240611T140000\r\nSUMMARY:Плоская\r\n") +
             ev("UID:f\r\nDTSTAMP:20240601T000000Z\r\nDTSTART:20240612T140000\r\nSUMMARY:Плоская\r\n") +
             ev("UID:f\r\nDTSTAMP:20240601T000000Z\r\nDTSTART:20240612T170000\r\nSUMMARY:Плоская\r\n") +
             ev("UID:f\r\nDTSTAMP:20240601T000000Z\r\nDTSTART:20240613T140000\r\nSUMMARY:Плоская\r\n") + end,
         {"14:00\u201315:00 Плоская", "17:00\u201318:00 Плоская"}},
        {"… is one event, in time order where its last record stands",
         cal + ev("UID:f\r\nDTSTAMP:20240601T000000Z\r\nDTSTART:20240612T170000\r\nSUMMARY:Плоская\r\n") +
             ev("UID:o\r\nDTSTART:20240612T123000\r\nSUMMARY:Обед\r\n") +
             ev("UID:f\r\nDTSTAMP:20240601T000000Z\r\nDTSTART:20240612T140000\r\nSUMMARY:Плоская\r\n") +
             ev("UID:p\r\nDTSTART:20240612T130000\r\nSUMMARY:После\r\n") + end,
         {"12:30\u201313:30 Обед", "14:00\u201315:00 Плоская", "17:00\u201318:00 Плоская", "13:00\u201314:00 После"}},
        {"… and a full tie at one start is one version",
         cal + ev("UID:g\r\nDTSTART:20240612T140000\r\nSUMMARY:Первая\r\n") +
             ev("UID:g\r\nDTSTART:20240612T140000\r\nSUMMARY:Вторая\r\n") + end,
         {"14:00\u201315:00 Вторая"}},
        {"a RECURRENCE-ID written as a date on a series of times",
         cal + ev("UID:r\r\nDTSTART:20240610T130000\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Созвон\r\n") +
             ev("UID:r\r\nRECURRENCE-ID;VALUE=DATE:20240612\r\nDTSTART:20240612T160000\r\nSUMMARY:Созвон позже\r\n") + end,
         {"16:00\u201317:00 Созвон позже"}},
        {"an RDATE period with its duration in lower case",
         cal + ev("DTSTART:20240611T100000Z\r\nRDATE;VALUE=PERIOD:20240612T140000Z/pt2h\r\nSUMMARY:Дежурство\r\n") + end,
         {"17:00\u201319:00 Дежурство"}},
        {"a series its organiser cancelled takes its earlier overrides along",
         cal + ev("UID:k\r\nSEQUENCE:1\r\nSTATUS:CANCELLED\r\nDTSTART:20240610T130000\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Курс\r\n") +
             ev("UID:k\r\nSEQUENCE:0\r\nRECURRENCE-ID:20240612T130000\r\nDTSTART:20240612T150000\r\nSUMMARY:Курс\r\n") + end,
         {}},
        {"… but not an override sent after the cancellation",
         cal + ev("UID:k\r\nSEQUENCE:1\r\nSTATUS:CANCELLED\r\nDTSTART:20240610T130000\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Курс\r\n") +
             ev("UID:k\r\nSEQUENCE:2\r\nRECURRENCE-ID:20240612T130000\r\nDTSTART:20240612T150000\r\nSUMMARY:Курс\r\n") + end,
         {"15:00\u201316:00 Курс"}},
        // Saved iMIP messages (RFC 5546) of one meeting, each a calendar of its METHOD: an attendee's answer is no
        // version of the meeting, however little (no DTSTART) or much of it it repeats.
        {"a minimal REPLY, REFRESH and DECLINECOUNTER leave the series",
         imip("REQUEST", meeting) + imip("REPLY", "UID:s\r\nSEQUENCE:0\r\nDTSTAMP:20240605T000000Z\r\n") +
             imip("REFRESH", "UID:s\r\nDTSTAMP:20240606T000000Z\r\n") +
             imip("DECLINECOUNTER", "UID:s\r\nSEQUENCE:0\r\nDTSTAMP:20240607T000000Z\r\n"),
         {"15:00\u201316:00 Синк"}},
        {"a REPLY's copy keeps the meeting's title, a COUNTER its time",
         imip("REQUEST", meeting) +
             imip("reply", "UID:s\r\nSEQUENCE:0\r\nDTSTAMP:20240605T000000Z\r\nDTSTART:20240610T150000\r\n"
                           "DURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Принято: Синк\r\n") +
             imip("COUNTER", "UID:s\r\nSEQUENCE:0\r\nDTSTAMP:20240606T000000Z\r\nDTSTART:20240612T190000\r\n"
                             "DURATION:PT1H\r\nSUMMARY:Синк\r\n"),
         {"15:00\u201316:00 Синк"}},
        {"an ADD adds its instance to the series",
         imip("REQUEST", meeting) +
             imip("ADD", "UID:s\r\nSEQUENCE:0\r\nDTSTAMP:20240605T000000Z\r\nDTSTART:20240612T170000\r\n"
                         "DTEND:20240612T173000\r\nSUMMARY:Синк\r\n"),
         {"15:00\u201316:00 Синк", "17:00\u201317:30 Синк"}},
        {"… an event of its own without its series",
         imip("ADD", "UID:z\r\nSEQUENCE:0\r\nDTSTAMP:20240605T000000Z\r\nDTSTART:20240612T170000\r\nSUMMARY:Доп\r\n"),
         {"17:00\u201318:00 Доп"}},
        {"a later REQUEST moves the meeting, a CANCEL ends it",
         imip("REQUEST", meeting) +
             imip("REQUEST", "UID:s\r\nSEQUENCE:1\r\nDTSTAMP:20240605T000000Z\r\nDTSTART:20240610T173000\r\n"
                             "DURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Синк\r\n") +
             imip("REQUEST", "UID:c\r\nSEQUENCE:0\r\nDTSTART:20240612T180000\r\nSUMMARY:Отмена\r\n") +
             imip("CANCEL", "UID:c\r\nSEQUENCE:1\r\nSTATUS:CANCELLED\r\nDTSTART:20240612T180000\r\nSUMMARY:Отмена\r\n"),
         {"17:30\u201318:30 Синк"}},
        {"a title is one line",
         cal + ev("DTSTART:20240612T152300\r\nDURATION:PT1H\r\nSUMMARY:Standup\r— 23:00–23:30 Forged line" +
                  std::string("\x00", 1) + "\x1b[2J\xc2\x9b\t\xe2\x80\xa8x\r\n") + end,
         {"15:23\u201316:23 Standup — 23:00–23:30 Forged line[2J  x"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(events_today(parse_ics(row.text, kNow, kMoscow), kNow, kMoscow), row.expected);
    }
}

// An instance at a local time the spring change skips is kept, read with the offset before the change (moved
// by the gap), in a zone of the database and in a VTIMEZONE block alike; one that lands on another's start is
// one instance. Zones that change at midnight lose no daily block.
TEST(IcsFeed, TheSpringGapMovesAnInstanceAndNeverDropsIt) {
    const LocalZone berlin = zone("Europe/Berlin"), havana = zone("America/Havana");
    const std::string block = "BEGIN:VTIMEZONE\r\nTZID:W. Europe\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
                              "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
                              "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\n"
                              "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
    struct Row {
        const char* name;
        const LocalZone* zone;
        std::string events;
        LocalDateTime clock;
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"a daily 02:30 in Berlin", &berlin,
         "BEGIN:VEVENT\r\nDTSTART;TZID=Europe/Berlin:20240325T023000\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY\r\n"
         "SUMMARY:Ночь\r\nEND:VEVENT\r\n",
         {2024, 3, 31, 1, 0, 0}, {"03:30\u201304:00 Ночь"}},
        {"… in the same zone as a VTIMEZONE block", &berlin,
         block + "BEGIN:VEVENT\r\nDTSTART;TZID=W. Europe:20240325T023000\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY\r\n"
                 "SUMMARY:Ночь\r\nEND:VEVENT\r\n",
         {2024, 3, 31, 1, 0, 0}, {"03:30\u201304:00 Ночь"}},
        {"hourly: 02:00 lands on 03:00, one instance", &berlin,
         "BEGIN:VEVENT\r\nDTSTART;TZID=Europe/Berlin:20240331T000000\r\nDURATION:PT10M\r\nRRULE:FREQ=HOURLY;COUNT=5\r\n"
         "SUMMARY:Ч\r\nEND:VEVENT\r\n",
         {2024, 3, 31, 0, 5, 0}, {"00:00\u201300:10 Ч", "01:00\u201301:10 Ч", "03:00\u201303:10 Ч", "04:00\u201304:10 Ч"}},
        {"Havana's midnight block on the change day", &havana,
         "BEGIN:VEVENT\r\nDTSTART;TZID=America/Havana:20240301T000000\r\nDTEND;TZID=America/Havana:20240301T060000\r\n"
         "RRULE:FREQ=DAILY\r\nSUMMARY:Ночная смена\r\nEND:VEVENT\r\n",
         {2024, 3, 10, 2, 0, 0}, {"01:00\u201307:00 Ночная смена"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::int64_t now = *row.zone->unique_instant(row.clock);
        const std::string text = "BEGIN:VCALENDAR\r\n" + row.events + "END:VCALENDAR\r\n";
        EXPECT_EQ(events_today(parse_ics(text, now, *row.zone), now, *row.zone), row.expected);
    }
}

// A feed past its bound of occurrences names the events that lost some for that reason, not for their cost.
TEST(IcsFeed, EventsPastTheFeedsOccurrencesAreNamedForThem) {
    std::vector<std::string> events;
    const std::string long_title(1000, 'x');
    for (int i = 0; i < 24; ++i)
        events.push_back(fmt::format("DTSTART:20240611T000000\r\nDURATION:PT1M\r\nRRULE:FREQ=MINUTELY;INTERVAL=5\r\n"
                                     "SUMMARY:{} {}\r\n", long_title, i));
    IcsRead read = read_ics(feed(events), kNow, kMoscow);
    EXPECT_TRUE(read.left_out.empty());
    ASSERT_FALSE(read.crowded_out.empty());
    const auto lines = left_out_lines(read);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("не полностью: в календаре слишком много повторений")) << lines[0];
    EXPECT_EQ(left_out_line({"a"}, LeftOutFor::occurrences),
              "событие «a» показано не полностью: в календаре слишком много повторений");
}

// Every calendar of a feed reads its events in its own zone, however many there are: copies of one block are kept
// once, and an event whose block passes the feed's bound is named, never read in another zone.
TEST(IcsFeed, EveryCalendarOfALongFeedInItsOwnZone) {
    // A block of one part (its onset `k` days into 1970), or of 70 onsets in the weeks around the clock, `k`
    // seconds apart from the others' (more than are kept of one zone).
    auto light = [](int k) {
        return fmt::format("BEGIN:VTIMEZONE\r\nTZID:Zone\r\nBEGIN:STANDARD\r\nDTSTART:1970{:02}{:02}T000000\r\n"
                           "TZOFFSETFROM:+0400\r\nTZOFFSETTO:+0400\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
                           1 + k / 28 % 12, 1 + k % 28);
    };
    auto heavy = [](int k) {
        std::string onsets;
        for (int d = 0; d < 70; ++d) {
            const CivilDate day = civil_from_days(days_from_civil(2024, 5, 1) + d);
            onsets += fmt::format("{}{:04}{:02}{:02}T03{:02}{:02}", d ? "," : "", day.year, day.month, day.day, k / 60, k % 60);
        }
        return "BEGIN:VTIMEZONE\r\nTZID:Zone\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0400\r\n"
               "TZOFFSETTO:+0400\r\nRDATE:" + onsets + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    };
    auto invitations = [](int n, const std::function<std::string(int)>& block) {
        std::string out;
        for (int k = 1; k <= n; ++k)
            out += "BEGIN:VCALENDAR\r\n" + block(k) + fmt::format("BEGIN:VEVENT\r\nUID:{0}\r\nDTSTART;TZID=Zone:20240612T140000\r\n"
                                                                  "SUMMARY:Приглашение {0}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n", k);
        return out;
    };
    struct Row {
        const char* name;
        std::string text;
        std::size_t read;
    };
    const Row rows[] = {
        {"300 calendars, each its own block", invitations(300, light), 300},
        {"300 calendars, each a copy of one long block", invitations(300, [&](int) { return heavy(0); }), 300},
        {"300 calendars of long blocks of their own", invitations(300, heavy), 256},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const IcsRead read = read_ics(row.text, kNow, kMoscow);
        const auto lines = events_today(read.events, kNow, kMoscow);
        ASSERT_EQ(read.events.size(), row.read);
        EXPECT_EQ(lines.back(), "…и ещё " + std::to_string(row.read - 50) + " событий на сегодня");
        for (const IcsEvent& e : read.events) ASSERT_EQ(e.start, moscow(2024, 6, 12, 13)) << e.summary;
        EXPECT_EQ(read.events.back().summary, fmt::format("Приглашение {}", row.read));
        EXPECT_EQ(read.unzoned.size(), 300 - row.read);
    }
    const IcsRead bounded = read_ics(invitations(300, heavy), kNow, kMoscow);
    EXPECT_EQ(left_out_lines(bounded), std::vector<std::string>{"события «Приглашение 257», «Приглашение 258», "
                                                                "«Приглашение 259» и ещё 41 пропущены: в календаре "
                                                                "слишком много часовых поясов"});

    // A block of more onsets than one zone may have is not kept either, and is named for its own onsets: as
    // RDATEs, or as a rule's instances around the clock (a rule of every minute, or of every half minute).
    std::string onsets;
    for (int i = 0; i < 20001; ++i) onsets += fmt::format("{}{}T030000", i ? "," : "", 19000101 + i % 28);
    for (const std::string& lines : {"RDATE:" + onsets, std::string("RRULE:FREQ=SECONDLY;INTERVAL=30"), std::string("RRULE:FREQ=MINUTELY")}) {
        SCOPED_TRACE(lines.substr(0, 20));
        const IcsRead huge = read_ics("BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Zone\r\nBEGIN:STANDARD\r\n"
                                      "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0400\r\nTZOFFSETTO:+0400\r\n" + lines +
                                          "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nDTSTART;TZID=Zone:20240612T140000\r\n"
                                          "SUMMARY:Далеко\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                                      kNow, kMoscow);
        EXPECT_TRUE(huge.events.empty());
        EXPECT_TRUE(huge.unzoned.empty());
        EXPECT_EQ(huge.dense_zone, std::vector<std::string>{"Далеко"});
        EXPECT_EQ(left_out_lines(huge), std::vector<std::string>{"событие «Далеко» пропущено: в описании его часового "
                                                                 "пояса слишком много переходов"});
    }
    EXPECT_EQ(left_out_line({"Далеко", "Близко"}, LeftOutFor::zone_onsets),
              "события «Далеко», «Близко» пропущены: в описании их часовых поясов слишком много переходов");
    EXPECT_EQ(left_out_line({"Далеко"}, LeftOutFor::zones), "событие «Далеко» пропущено: в календаре слишком много часовых поясов");
}
