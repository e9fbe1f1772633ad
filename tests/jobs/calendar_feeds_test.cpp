// Feeds as calendar services export them (zone blocks, alarms, moved instances, series from long ago), read to
// today's lines in two zones with clock changes on both sides of a change: against fixed lines, and against
// python3-recurring-ical-events on a generated corpus.
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/civil_date.h"
#include "ical_reference.h"
#include "jobs/calendar/calendar.h"

using namespace kv;
using namespace kv::jobs;

namespace {

const char* const kZones[] = {"Europe/Berlin", "America/New_York"};

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        std::size_t hit = s.find(from, at);
        if (hit == std::string::npos) break;
        out.append(s, at, hit - at).append(to);
        at = hit + from.size();
    }
    return out.append(s, at);
}

// The zone block a service writes for the zone, under the zone's own name or under `name`.
std::string zone_block(std::string_view zone, std::string_view name = {}) {
    if (name.empty()) name = zone;
    if (zone == "Europe/Berlin")
        return fmt::format(
            "BEGIN:VTIMEZONE\nTZID:{}\nBEGIN:STANDARD\nDTSTART:16010101T030000\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0100\n"
            "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\nEND:STANDARD\nBEGIN:DAYLIGHT\n"
            "DTSTART:16010101T020000\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;"
            "BYMONTH=3\nEND:DAYLIGHT\nEND:VTIMEZONE\n",
            name);
    return fmt::format(
        "BEGIN:VTIMEZONE\nTZID:{}\nX-LIC-LOCATION:America/New_York\nBEGIN:DAYLIGHT\nTZOFFSETFROM:-0500\n"
        "TZOFFSETTO:-0400\nTZNAME:EDT\nDTSTART:19700308T020000\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\nEND:DAYLIGHT\n"
        "BEGIN:STANDARD\nTZOFFSETFROM:-0400\nTZOFFSETTO:-0500\nTZNAME:EST\nDTSTART:19701101T020000\n"
        "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\nEND:STANDARD\nEND:VTIMEZONE\n",
        name);
}

// A calendar of the given events ("{tz}" standing for the zone), with LF written as CRLF.
std::string calendar(std::string_view zone, std::string_view events, bool x_wr_timezone = true) {
    std::string out = "BEGIN:VCALENDAR\nPRODID:-//Example//Calendar 1.0//EN\nVERSION:2.0\nCALSCALE:GREGORIAN\n"
                      "METHOD:PUBLISH\nX-WR-CALNAME:Дом\n";
    if (x_wr_timezone) out += fmt::format("X-WR-TIMEZONE:{}\n", zone);
    std::string body = replace_all(std::string(events), "{tzblock}", zone_block(zone, "Local Standard Time"));
    out += zone_block(zone) + replace_all(body, "{tz}", zone) + "END:VCALENDAR\n";
    return replace_all(out, "\n", "\r\n");
}

std::string event(std::string_view uid, std::string_view lines) {
    return fmt::format("BEGIN:VEVENT\nDTSTAMP:20240101T000000Z\nUID:{}@example.com\nSEQUENCE:0\nSTATUS:CONFIRMED\n"
                       "{}TRANSP:OPAQUE\nEND:VEVENT\n",
                       uid, lines);
}

std::string line(const char* from_to, const char* title) { return fmt::format("{}\u2013{}", from_to, title); }

}  // namespace

// Four Wednesdays at 09:00: two before and two after the changes of spring and autumn in both zones.
TEST(IcsProviderFeeds, TodaysLinesInZonesWithClockChanges) {
    const LocalDateTime clocks[4] = {{2024, 3, 6, 9, 0, 0}, {2024, 4, 3, 9, 0, 0}, {2024, 10, 16, 9, 0, 0},
                                     {2024, 11, 13, 9, 0, 0}};
    using Lines = std::vector<std::string>;
    std::string far_ahead;
    for (int i = 0; i < 20001; ++i)
        far_ahead += event(fmt::format("far-{}", i), fmt::format("DTSTART:{}0601T100000Z\nSUMMARY:Потом\n", 2025 + i % 50));
    struct Row {
        const char* name;
        std::string events;
        std::array<Lines, 4> expected;
    };
    const Lines none;
    const Row rows[] = {
        {"a weekly meeting set in summer keeps its hour",
         event("weekly", "DTSTART;TZID={tz}:20230614T210000\nDTEND;TZID={tz}:20230614T220000\n"
                         "RRULE:FREQ=WEEKLY;BYDAY=WE\nSUMMARY:Созвон с семьёй\n"),
         {Lines{line("21:00", "22:00 Созвон с семьёй")}, Lines{line("21:00", "22:00 Созвон с семьёй")},
          Lines{line("21:00", "22:00 Созвон с семьёй")}, Lines{line("21:00", "22:00 Созвон с семьёй")}}},
        {"an excluded instance after a change goes",
         event("daily", "DTSTART;TZID={tz}:20240101T100000\nDTEND;TZID={tz}:20240101T101500\nRRULE:FREQ=DAILY\n"
                        "EXDATE;TZID={tz}:20240403T100000,20241113T100000\nSUMMARY:Стендап\n"),
         {Lines{line("10:00", "10:15 Стендап")}, none, Lines{line("10:00", "10:15 Стендап")}, none}},
        {"a biweekly meeting on and off its week",
         event("retro-a", "DTSTART;TZID={tz}:20240103T130000\nDTEND;TZID={tz}:20240103T140000\n"
                          "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=WE\nSUMMARY:Ретро А\n") +
             event("retro-b", "DTSTART;TZID={tz}:20240110T130000\nDTEND;TZID={tz}:20240110T140000\n"
                              "RRULE:FREQ=WEEKLY;WKST=SU;INTERVAL=2;BYDAY=WE\nSUMMARY:Ретро Б\n"),
         {Lines{line("13:00", "14:00 Ретро Б")}, Lines{line("13:00", "14:00 Ретро Б")},
          Lines{line("13:00", "14:00 Ретро Б")}, Lines{line("13:00", "14:00 Ретро Б")}}},
        {"COUNT with a weekday list counts occurrences",
         event("course-a", "DTSTART;TZID={tz}:20241007T140000\nDTEND;TZID={tz}:20241007T150000\n"
                           "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=12\nSUMMARY:Курс А\n") +
             event("course-b", "DTSTART;TZID={tz}:20241007T140000\nDTEND;TZID={tz}:20241007T150000\n"
                               "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=11\nSUMMARY:Курс Б\n"),
         {none, none, Lines{line("14:00", "15:00 Курс А"), line("14:00", "15:00 Курс Б")},
          Lines{line("14:00", "15:00 Курс А")}}},
        {"an alarm's title stays the alarm's",
         event("lunch", "DTSTART;TZID={tz}:20241113T120000\nDTEND;TZID={tz}:20241113T130000\nSUMMARY:Обед с Олей\n"
                        "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:This is an event reminder\nSUMMARY:Alarm notification\n"
                        "TRIGGER:-P0DT0H30M0S\nEND:VALARM\nBEGIN:VALARM\nACTION:EMAIL\nSUMMARY:Alarm notification\n"
                        "ATTENDEE:mailto:ann@example.com\nTRIGGER:-P0DT1H0M0S\nEND:VALARM\n"),
         {none, none, none, Lines{line("12:00", "13:00 Обед с Олей")}}},
        {"moved instances stand instead of the ones they name",
         event("sync", "DTSTART;TZID={tz}:20240904T100000\nDTEND;TZID={tz}:20240904T110000\n"
                       "RRULE:FREQ=WEEKLY;BYDAY=WE\nSUMMARY:Синк\n") +
             event("sync", "RECURRENCE-ID;TZID={tz}:20241113T100000\nDTSTART;TZID={tz}:20241113T160000\n"
                           "DTEND;TZID={tz}:20241113T170000\nSUMMARY:Синк (перенесён)\n") +
             event("sync", "RECURRENCE-ID;TZID={tz}:20241016T100000\nDTSTART;TZID={tz}:20241017T100000\n"
                           "DTEND;TZID={tz}:20241017T110000\nSUMMARY:Синк\n"),
         {none, none, none, Lines{line("16:00", "17:00 Синк (перенесён)")}}},
        {"monthly by day of the month, by n-th weekday and on the start's day",
         event("report", "DTSTART;TZID={tz}:20240113T110000\nDTEND;TZID={tz}:20240113T120000\n"
                         "RRULE:FREQ=MONTHLY;BYMONTHDAY=13\nSUMMARY:Отчёт\n") +
             event("club", "DTSTART;TZID={tz}:20240110T190000\nDTEND;TZID={tz}:20240110T200000\n"
                           "RRULE:FREQ=MONTHLY;BYDAY=2WE\nSUMMARY:Клуб\n") +
             event("budget", "DTSTART;TZID={tz}:20240103T170000\nDTEND;TZID={tz}:20240103T180000\n"
                             "RRULE:FREQ=MONTHLY;BYDAY=1WE\nSUMMARY:Бюджет\n") +
             event("review", "DTSTART;TZID={tz}:20240117T200000\nDTEND;TZID={tz}:20240117T210000\n"
                             "RRULE:FREQ=MONTHLY;BYDAY=-3WE\nSUMMARY:Разбор\n") +
             event("rent", "DTSTART;TZID={tz}:20231106T180000\nDTEND;TZID={tz}:20231106T190000\n"
                           "RRULE:FREQ=MONTHLY\nSUMMARY:Платёж\n"),
         {Lines{line("17:00", "18:00 Бюджет"), line("18:00", "19:00 Платёж")}, Lines{line("17:00", "18:00 Бюджет")},
          Lines{line("20:00", "21:00 Разбор")},
          Lines{line("11:00", "12:00 Отчёт"), line("19:00", "20:00 Клуб"), line("20:00", "21:00 Разбор")}}},
        {"yearly on the start's date and by month",
         event("birthday", "DTSTART;VALUE=DATE:19851113\nDTEND;VALUE=DATE:19851114\nRRULE:FREQ=YEARLY\n"
                           "SUMMARY:День рождения Оли\n") +
             event("anniversary", "DTSTART;VALUE=DATE:20100306\nRRULE:FREQ=YEARLY;BYMONTH=3\nSUMMARY:Годовщина\n"),
         {Lines{"весь день — Годовщина"}, none, none, Lines{"весь день — День рождения Оли"}}},
        {"DURATION in place of DTEND",
         event("doctor", "DTSTART;TZID={tz}:20241113T150000\nDURATION:PT45M\nSUMMARY:Врач\n") +
             event("trip", "DTSTART;VALUE=DATE:20241113\nDURATION:P2D\nSUMMARY:Поездка\n"),
         {none, none, none, Lines{line("15:00", "15:45 Врач"), "весь день — Поездка"}}},
        {"blank lines between blocks, some of white space",
         "\n" + event("blank-a", "DTSTART;TZID={tz}:20241113T100000\nSUMMARY:До пустой строки\n") + "  \n\t\n\n" +
             event("blank-b", "DTSTART;TZID={tz}:20241113T110000\nSUMMARY:После пустой строки\n") + "\n",
         {none, none, none, Lines{line("10:00", "11:00 До пустой строки"), line("11:00", "12:00 После пустой строки")}}},
        {"one-offs far ahead count against nothing",
         far_ahead + event("today", "DTSTART;TZID={tz}:20241113T180000\nSUMMARY:Ужин\n"),
         {none, none, none, Lines{line("18:00", "19:00 Ужин")}}},
        {"a zone the database does not know is read from its block",
         "{tzblock}" +
             event("named", "DTSTART;TZID=\"Local Standard Time\":20230614T210000\n"
                            "DTEND;TZID=\"Local Standard Time\":20230614T213000\nRRULE:FREQ=WEEKLY;BYDAY=WE\n"
                            "SUMMARY:Звонок\n"),
         {Lines{line("21:00", "21:30 Звонок")}, Lines{line("21:00", "21:30 Звонок")},
          Lines{line("21:00", "21:30 Звонок")}, Lines{line("21:00", "21:30 Звонок")}}},
    };
    for (const char* name : kZones) {
        const LocalZone zone = *LocalZone::named(name);
        for (const auto& row : rows) {
            std::string text = calendar(name, row.events);
            for (std::size_t i = 0; i < 4; ++i) {
                SCOPED_TRACE(fmt::format("{}, {}, {:04}-{:02}-{:02}", row.name, name, clocks[i].year, clocks[i].month,
                                         clocks[i].day));
                const std::int64_t now = *zone.unique_instant(clocks[i]);
                EXPECT_EQ(events_today(parse_ics(text, now, zone), now, zone), row.expected[i]);
            }
        }
    }
}

namespace {

LocalDateTime civil(std::int64_t z, unsigned hour = 0, unsigned minute = 0) {
    const CivilDate c = civil_from_days(z);
    return {static_cast<int>(c.year), c.month, c.day, hour, minute, 0};
}

std::int64_t day_of(const LocalDateTime& t) { return days_from_civil(t.year, t.month, t.day); }
unsigned weekday(std::int64_t day) { return static_cast<unsigned>((day % 7 + 7 + 3) % 7); }
unsigned month_length(int y, unsigned m) {
    return static_cast<unsigned>(days_from_civil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) - days_from_civil(y, m, 1));
}

constexpr const char* kDayNames[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

std::string wall(const LocalDateTime& t) {
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}00", t.year, t.month, t.day, t.hour, t.minute);
}
std::string date_of(std::int64_t day) {
    LocalDateTime t = civil(day);
    return fmt::format("{:04}{:02}{:02}", t.year, t.month, t.day);
}
std::string utc_of(std::int64_t at) {
    LocalDateTime t = LocalZone::utc().to_local(at);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// A feed around one clock: series of every kind this reader expands, begun from days to decades before, each
// landing on today, beside it or off it, with exclusions, counts, moved instances, alarms and blank lines.
class CorpusFeed {
public:
    CorpusFeed(const LocalZone& zone, std::string tz, std::int64_t now, unsigned seed)
        : zone_(zone), tz_(std::move(tz)), now_(now), rng_(seed) {
        today_ = day_of(zone.to_local(now));
        x_wr_ = seed % 2 == 0;
    }

    std::string text() {
        std::string events;
        for (int j = 0; j < 26; ++j) {
            if (pick(0, 5) == 0) events += "\n";
            events += one(j);
        }
        std::string windows = tz_ == "Europe/Berlin" ? "W. Europe Standard Time" : "Eastern Standard Time";
        events = zone_block(tz_, windows) + replace_all(events, "{win}", windows);
        return calendar(tz_, events, x_wr_);
    }

private:
    int pick(int lo, int hi) { return lo + static_cast<int>(rng_() % static_cast<unsigned>(hi - lo + 1)); }
    bool chance(int percent) { return pick(0, 99) < percent; }
    // A day near today: yesterday, today or tomorrow.
    std::int64_t near() { return today_ + pick(-1, 1); }
    LocalDateTime at(std::int64_t day) { return civil(day, static_cast<unsigned>(pick(5, 22)), static_cast<unsigned>(pick(0, 3) * 15)); }
    std::string zoned(const char* name, const LocalDateTime& t, const std::string& tzid) {
        return fmt::format("{};TZID={}:{}\n", name, tzid, wall(t));
    }
    std::string ends(const LocalDateTime& start, const std::string& tzid) {
        const int minutes = pick(1, 8) * 15;
        if (chance(30)) return fmt::format("DURATION:PT{}M\n", minutes);
        LocalDateTime end = start;
        const int total = static_cast<int>(start.hour * 60 + start.minute) + minutes;
        if (total >= 24 * 60) return fmt::format("DURATION:PT{}H{}M\n", minutes / 60, minutes % 60);
        end.hour = static_cast<unsigned>(total / 60);
        end.minute = static_cast<unsigned>(total % 60);
        return zoned("DTEND", end, tzid);
    }
    std::string alarm() {
        if (!chance(30)) return {};
        return "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:This is an event reminder\nSUMMARY:Alarm notification\n"
               "TRIGGER:-P0DT0H10M0S\nEND:VALARM\n";
    }
    std::string title(int j) { return fmt::format("SUMMARY:Событие {}\\, вариант {}\n", j, pick(1, 9)); }
    std::string uid(int j) { return fmt::format("e{}", j); }

    std::string one(int j) {
        const std::string tzid = chance(15) ? "\"{win}\"" : "{tz}";
        switch (j % 13) {
            case 0:
            case 1: {  // weekly, every one to three weeks, from up to 30 weeks back
                const int interval = pick(1, 3), weeks = pick(1, 30);
                LocalDateTime s = at(today_ - 7 * weeks + (chance(30) ? pick(-1, 1) : 0));
                const unsigned wd = weekday(day_of(s));
                std::string rule = fmt::format("RRULE:FREQ=WEEKLY;INTERVAL={};BYDAY={}", interval, kDayNames[wd]);
                if (chance(40)) rule += fmt::format(",{}", kDayNames[(wd + static_cast<unsigned>(pick(1, 6))) % 7]);
                if (chance(30)) rule += ";WKST=SU";
                if (chance(30)) rule += fmt::format(";COUNT={}", pick(1, weeks * 2 / interval + 3));
                else if (chance(20)) rule += ";UNTIL=" + utc_of(*zone_.unique_instant(civil(near(), 23, 59)));
                std::string lines = zoned("DTSTART", s, tzid) + ends(s, tzid) + rule + "\n";
                if (chance(40)) {
                    LocalDateTime x = s;
                    LocalDateTime t = civil(today_ - 7 * pick(0, 2), s.hour, s.minute);
                    x.year = t.year, x.month = t.month, x.day = t.day;
                    lines += zoned("EXDATE", x, tzid);
                }
                return event(uid(j), lines + title(j) + alarm());
            }
            case 2: {  // daily, maybe every few days, maybe on some weekdays only
                const int interval = pick(1, 3);
                LocalDateTime s = at(today_ - pick(1, 60));
                std::string rule = fmt::format("RRULE:FREQ=DAILY;INTERVAL={}", interval);
                if (chance(25)) rule += fmt::format(";BYDAY={},{}", kDayNames[weekday(day_of(s))], kDayNames[pick(0, 6)]);
                if (chance(30)) rule += fmt::format(";COUNT={}", pick(1, 40));
                std::string lines = zoned("DTSTART", s, tzid) + ends(s, tzid) + rule + "\n";
                if (chance(40)) {
                    LocalDateTime x = civil(near(), s.hour, s.minute);
                    lines += zoned("EXDATE", x, tzid);
                }
                return event(uid(j), lines + title(j));
            }
            case 3: {  // monthly on a day of the month
                const std::int64_t target = near();
                LocalDateTime t = civil(target);
                const unsigned md = t.day <= 28 ? t.day : static_cast<unsigned>(pick(1, 28));
                const int back = pick(1, 30);
                int y = t.year, m = static_cast<int>(t.month) - back;
                while (m < 1) m += 12, --y;
                LocalDateTime s = civil(days_from_civil(y, static_cast<unsigned>(m), md));
                s = civil(day_of(s), static_cast<unsigned>(pick(5, 22)), 0);
                std::string rule = chance(50) ? fmt::format("RRULE:FREQ=MONTHLY;BYMONTHDAY={}", md) : "RRULE:FREQ=MONTHLY";
                if (chance(25)) rule += fmt::format(";INTERVAL={}", pick(2, 3));
                return event(uid(j), zoned("DTSTART", s, tzid) + ends(s, tzid) + rule + "\n" + title(j) + alarm());
            }
            case 4: {  // monthly on the n-th weekday, from the start or from the end of the month
                LocalDateTime t = civil(near());
                const unsigned wd = weekday(day_of(t));
                const bool from_end = chance(50);
                const int n = from_end ? -static_cast<int>((month_length(t.year, t.month) - t.day) / 7 + 1)
                                       : static_cast<int>((t.day - 1) / 7 + 1);
                // The start: the same n-th weekday some months before (months without one are passed over).
                int y = t.year, m = static_cast<int>(t.month), back = pick(1, 14);
                while (true) {
                    if (--m < 1) m = 12, --y;
                    const unsigned len = month_length(y, static_cast<unsigned>(m));
                    const std::int64_t first = days_from_civil(y, static_cast<unsigned>(m), 1);
                    const int day = n > 0 ? 1 + static_cast<int>((wd + 7 - weekday(first)) % 7) + 7 * (n - 1)
                                          : static_cast<int>(len - (weekday(first + len - 1) + 7 - wd) % 7) + 7 * (n + 1);
                    if (--back <= 0 && day >= 1 && day <= static_cast<int>(len)) {
                        LocalDateTime s = civil(first + day - 1, static_cast<unsigned>(pick(5, 22)), 30);
                        return event(uid(j), zoned("DTSTART", s, tzid) + ends(s, tzid) +
                                                 fmt::format("RRULE:FREQ=MONTHLY;BYDAY={}{}\n", n, kDayNames[wd]) + title(j));
                    }
                }
            }
            case 5: {  // a birthday: a yearly date, from years back
                LocalDateTime t = civil(near());
                if (t.month == 2 && t.day == 29) t.day = 28;
                const std::int64_t start = days_from_civil(t.year - pick(1, 40), t.month, t.day);
                std::string lines = "DTSTART;VALUE=DATE:" + date_of(start) + "\n";
                if (chance(50)) lines += "DTEND;VALUE=DATE:" + date_of(start + 1) + "\n";
                return event(uid(j), lines + "RRULE:FREQ=YEARLY\n" + title(j) + alarm());
            }
            case 6: {  // yearly at a time, by month
                LocalDateTime t = civil(near());
                if (t.month == 2 && t.day == 29) t.day = 28;
                LocalDateTime s = civil(days_from_civil(t.year - pick(1, 5), t.month, t.day), 19, 0);
                return event(uid(j), zoned("DTSTART", s, tzid) + ends(s, tzid) +
                                         fmt::format("RRULE:FREQ=YEARLY;BYMONTH={}\n", t.month) + title(j));
            }
            case 7: {  // a one-off in the zone, in UTC or floating, or a day
                const int form = pick(0, 3);
                LocalDateTime s = at(near());
                if (form == 0) return event(uid(j), zoned("DTSTART", s, tzid) + ends(s, tzid) + title(j) + alarm());
                if (form == 1) {
                    const std::int64_t t = now_ + pick(-30, 30) * 1800;
                    return event(uid(j), "DTSTART:" + utc_of(t) + "\nDTEND:" + utc_of(t + pick(1, 6) * 900) + "\n" + title(j));
                }
                if (form == 2) return event(uid(j), "DTSTART:" + wall(s) + "\n" + title(j));
                const std::int64_t day = near();
                return event(uid(j), "DTSTART;VALUE=DATE:" + date_of(day) + "\n" +
                                         (chance(50) ? "DURATION:P1D\n" : "DTEND;VALUE=DATE:" + date_of(day + pick(1, 3)) + "\n") + title(j));
            }
            case 8:
            case 9: {  // a series with a moved instance: today's moved within the day or away, or another's moved to today
                const bool daily = j % 13 == 9;
                LocalDateTime s = at(today_ - (daily ? pick(2, 20) : 7 * pick(1, 20)));
                std::string master = event(uid(j), zoned("DTSTART", s, tzid) + ends(s, tzid) +
                                                       (daily ? "RRULE:FREQ=DAILY\n" : "RRULE:FREQ=WEEKLY\n") + title(j));
                const std::int64_t named = daily ? near() : today_;
                LocalDateTime was = civil(named, s.hour, s.minute);
                LocalDateTime moved = at(chance(50) ? today_ : near());
                std::string over = event(uid(j), zoned("RECURRENCE-ID", was, tzid) + zoned("DTSTART", moved, tzid) +
                                                     ends(moved, tzid) + "SUMMARY:Перенесено\n");
                return chance(30) ? over + master : master + over;
            }
            case 10: {  // weekly in UTC (never beside X-WR-TIMEZONE, which moves such a series into the zone)
                if (x_wr_) return {};
                const std::int64_t local = *zone_.unique_instant(at(today_ - 7 * pick(1, 25)));
                const LocalDateTime u = LocalZone::utc().to_local(local);
                return event(uid(j), "DTSTART:" + utc_of(local) + "\nDTEND:" + utc_of(local + 3600) +
                                         fmt::format("\nRRULE:FREQ=WEEKLY;BYDAY={}\n", kDayNames[weekday(day_of(u))]) + title(j));
            }
            case 11: {  // COUNT with a weekday list
                LocalDateTime s = at(today_ - pick(1, 40));
                const unsigned wd = weekday(day_of(s));
                return event(uid(j), zoned("DTSTART", s, tzid) + ends(s, tzid) +
                                         fmt::format("RRULE:FREQ=WEEKLY;BYDAY={},{};COUNT={}\n", kDayNames[wd],
                                                     kDayNames[(wd + 2) % 7], pick(1, 14)) +
                                         title(j));
            }
            default: {  // monthly on the last of a weekday, or on the last working day (a set position)
                LocalDateTime t = civil(near());
                const bool workday = chance(50);
                const unsigned wd = workday ? 0 : weekday(day_of(t));
                const int y = t.year - 1;
                const unsigned len = month_length(y, t.month);
                std::int64_t last = days_from_civil(y, t.month, len);
                if (workday)
                    while (weekday(last) > 4) --last;
                else
                    last -= (weekday(last) + 7 - wd) % 7;
                LocalDateTime s = civil(last, 16, 0);
                const std::string rule = workday ? "RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1\n"
                                                 : fmt::format("RRULE:FREQ=MONTHLY;BYDAY=-1{}\n", kDayNames[wd]);
                return event(uid(j), zoned("DTSTART", s, tzid) + ends(s, tzid) + rule + title(j));
            }
        }
        return {};
    }

    const LocalZone& zone_;
    std::string tz_;
    std::int64_t now_, today_ = 0;
    std::mt19937 rng_;
    bool x_wr_ = false;
};

}  // namespace

// A corpus generated around clocks on, before and after the changes of both zones: today's lines must be the
// reference's, line for line.
TEST(IcsReference, TodaysLinesOfAGeneratedCorpusAreTheLibrarys) {
    struct Change {
        const char* zone;
        LocalDateTime day;
    };
    const Change changes[] = {{"Europe/Berlin", {2024, 3, 31}}, {"Europe/Berlin", {2024, 10, 27}},
                              {"America/New_York", {2024, 3, 10}}, {"America/New_York", {2024, 11, 3}}};
    std::map<std::string, std::vector<kv::testing::ReferenceFeed>> corpus;
    unsigned seed = 0;
    for (const auto& c : changes) {
        const LocalZone zone = *LocalZone::named(c.zone);
        for (int shift : {-1, 0, 1, 6}) {
            for (auto [h, m] : {std::pair{6u, 30u}, std::pair{12u, 15u}, std::pair{20u, 45u}}) {
                const std::int64_t now = *zone.unique_instant(civil(day_of(c.day) + shift, h, m));
                CorpusFeed feed(zone, c.zone, now, ++seed);
                corpus[c.zone].push_back({fmt::format("{} {} {:02}:{:02} #{}", c.zone, date_of(day_of(c.day) + shift), h, m, seed),
                                          feed.text(), now});
            }
        }
    }
    std::size_t lines = 0;
    for (const auto& [name, feeds] : corpus) {
        const LocalZone zone = *LocalZone::named(name);
        auto theirs = kv::testing::reference_today(name, feeds);
        ASSERT_TRUE(theirs) << theirs.error();
        for (const auto& f : feeds) {
            const auto& expected = (*theirs)[f.name];
            auto ours = events_today(parse_ics(f.text, f.now, zone), f.now, zone);
            lines += expected.size();
            for (std::size_t i = 0; i < std::max(ours.size(), expected.size()); ++i) {
                const std::string a = i < ours.size() ? ours[i] : "(none)", b = i < expected.size() ? expected[i] : "(none)";
                ASSERT_EQ(a, b) << "feed «" << f.name << "», line " << i + 1 << "\nfeed:\n" << f.text;
            }
        }
    }
    // The corpus lands on today often enough to mean something.
    EXPECT_GT(lines, 200u);
}

// Zone blocks as zone compilers and Outlook write them, with rules of every form the recurrence engine reads: days
// of the month beside a weekday (Jerusalem's "Fri>=23"), BYSETPOS, BYYEARDAY, COUNT and UNTIL in UTC, an escaped
// TZID and an unquoted one holding colons. A daily meeting at 10:00 on the block's clock, read in UTC on days on
// both sides of a change: the fixed lines, and those of both references where they read the form.
TEST(IcsProviderFeeds, ZoneRulesOfEveryFormGiveTheReferencesTimes) {
    auto part = [](const char* kind, const char* start, const char* from, const char* to, const char* rule) {
        return fmt::format("BEGIN:{0}\nDTSTART:{1}\nTZOFFSETFROM:{2}\nTZOFFSETTO:{3}\n{4}END:{0}\n", kind, start, from, to,
                           *rule ? fmt::format("RRULE:{}\n", rule) : std::string());
    };
    const std::string jerusalem =
        part("DAYLIGHT", "19700327T020000", "+0200", "+0300", "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=23,24,25,26,27,28,29;BYDAY=FR") +
        part("STANDARD", "19701025T020000", "+0300", "+0200", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU");
    const std::string setpos = part("DAYLIGHT", "19700329T020000", "+0100", "+0200", "FREQ=YEARLY;BYMONTH=3;BYDAY=SU;BYSETPOS=-1") +
                               part("STANDARD", "19701025T030000", "+0200", "+0100", "FREQ=YEARLY;BYMONTH=10;BYDAY=SU;BYSETPOS=-1");
    // Days 80 and 264 of each year (20 March and 20 September in a leap year).
    const std::string year_days = part("DAYLIGHT", "19700321T000000", "+0330", "+0430", "FREQ=YEARLY;BYYEARDAY=80") +
                                  part("STANDARD", "19700921T000000", "+0430", "+0330", "FREQ=YEARLY;BYYEARDAY=264");
    // Summer time in 2021, 2022 and 2023 only: by COUNT, and by an UNTIL in UTC that names the last onset itself.
    const std::string counted = part("STANDARD", "19700101T000000", "+0100", "+0100", "") +
                                part("DAYLIGHT", "20210328T020000", "+0100", "+0200", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=3") +
                                part("STANDARD", "20211031T030000", "+0200", "+0100", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;COUNT=3");
    const std::string until = part("STANDARD", "19700101T000000", "+0100", "+0100", "") +
                              part("DAYLIGHT", "20210328T020000", "+0100", "+0200",
                                   "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL=20230326T010000Z") +
                              part("STANDARD", "20211031T030000", "+0200", "+0100",
                                   "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20231029T010000Z");
    const std::string outlook =
        part("STANDARD", "16010101T030000", "+0200", "+0100", "FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10") +
        part("DAYLIGHT", "16010101T020000", "+0100", "+0200", "FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3");
    struct Row {
        const char* name;
        std::string block_tzid, parts, param;  // the block's TZID as written, and the events' TZID parameter
        LocalDateTime day;                     // the clock: this day at 05:00 UTC
        const char* line;
        bool python = true, libical = true;    // the references that read the form
    };
    const Row rows[] = {
        {"month days, the day before", "Jerusalem", jerusalem, "Jerusalem", {2024, 3, 28}, "08:00\u201309:00 Планёрка"},
        {"month days, the Friday", "Jerusalem", jerusalem, "Jerusalem", {2024, 3, 29}, "07:00\u201308:00 Планёрка"},
        {"month days, the autumn", "Jerusalem", jerusalem, "Jerusalem", {2024, 10, 27}, "08:00\u201309:00 Планёрка"},
        {"BYSETPOS, before", "Setpos", setpos, "Setpos", {2024, 3, 30}, "09:00\u201310:00 Планёрка"},
        {"BYSETPOS, after", "Setpos", setpos, "Setpos", {2024, 3, 31}, "08:00\u201309:00 Планёрка"},
        {"BYYEARDAY, before", "Days", year_days, "Days", {2024, 3, 19}, "06:30\u201307:30 Планёрка"},
        {"BYYEARDAY, after", "Days", year_days, "Days", {2024, 3, 21}, "05:30\u201306:30 Планёрка"},
        {"COUNT, in its years", "Counted", counted, "Counted", {2023, 7, 5}, "08:00\u201309:00 Планёрка"},
        {"COUNT, past them", "Counted", counted, "Counted", {2024, 7, 3}, "09:00\u201310:00 Планёрка"},
        // python3-icalendar 4.0.3 hands dateutil a zone-aware DTSTART beside the UTC UNTIL it has made naive, and
        // dateutil refuses the rule.
        {"UTC UNTIL, its last onset", "Until", until, "Until", {2023, 7, 5}, "08:00\u201309:00 Планёрка", false},
        {"UTC UNTIL, past it", "Until", until, "Until", {2024, 7, 3}, "09:00\u201310:00 Планёрка", false},
        {"escaped TZID", "(UTC+01:00) Amsterdam\\, Berlin\\, Bern", outlook, "\"(UTC+01:00) Amsterdam, Berlin, Bern\"",
         {2024, 7, 3}, "08:00\u201309:00 Планёрка"},
        // python3-icalendar ends the parameters at the first colon and loses the start.
        {"unquoted TZID with colons", "tzone://Microsoft/Custom", outlook, "tzone://Microsoft/Custom", {2024, 1, 10},
         "09:00\u201310:00 Планёрка", false},
    };
    std::vector<kv::testing::ReferenceFeed> python, libical;
    std::map<std::string, const Row*> by_name;
    for (const Row& r : rows) {
        const std::string events = event("daily", fmt::format("DTSTART;TZID={0}:20230101T100000\nDTEND;TZID={0}:20230101T110000\n"
                                                              "RRULE:FREQ=DAILY\nSUMMARY:Планёрка\n",
                                                              r.param));
        std::string text = "BEGIN:VCALENDAR\nPRODID:-//Example//Calendar 1.0//EN\nVERSION:2.0\nBEGIN:VTIMEZONE\nTZID:" +
                           r.block_tzid + "\n" + r.parts + "END:VTIMEZONE\n" + events + "END:VCALENDAR\n";
        text = replace_all(text, "\n", "\r\n");
        const std::int64_t now = *LocalZone::utc().unique_instant({r.day.year, r.day.month, r.day.day, 5, 0, 0});
        SCOPED_TRACE(r.name);
        EXPECT_EQ(events_today(parse_ics(text, now, LocalZone::utc()), now, LocalZone::utc()), std::vector<std::string>{r.line});
        if (r.python) python.push_back({r.name, text, now});
        if (r.libical) libical.push_back({r.name, text, now});
        by_name[r.name] = &r;
    }
    auto theirs = kv::testing::reference_today("UTC", python, true);
    ASSERT_TRUE(theirs) << theirs.error();
    auto second = kv::testing::libical_today("UTC", libical);
    ASSERT_TRUE(second) << second.error();
    for (const auto& [answers, reference] : {std::pair{&*theirs, "python3-recurring-ical-events"}, std::pair{&*second, "libical"}})
        for (const auto& [name, lines] : *answers) {
            SCOPED_TRACE(fmt::format("{}: {}", reference, name));
            EXPECT_EQ(lines, std::vector<std::string>{by_name[name]->line});
        }
    EXPECT_EQ(theirs->size(), python.size());
    EXPECT_EQ(second->size(), libical.size());
}
