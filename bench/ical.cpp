// A calendar feed of real size read to today's lines, beside python3-icalendar reading the same file (with
// python3-dateutil expanding the rules to the same horizon) in the same run; each side times only its own work.
// build/bin/bench-ical [events]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/process.h"
#include "bench.h"
#include "jobs/calendar/calendar.h"
#include "testing/testing.h"

using namespace kv;
using Clock = std::chrono::steady_clock;

namespace {

// Lines longer than 75 octets folded as calendar services fold them.
void add_line(std::string& out, std::string_view line) {
    std::size_t first = 75;
    while (line.size() > first) {
        out.append(line.substr(0, first)).append("\r\n ");
        line.remove_prefix(first);
        first = 74;
    }
    out.append(line).append("\r\n");
}

std::string utc(std::int64_t t) { return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(static_cast<std::time_t>(t))); }

std::string local(std::int64_t t) { return fmt::format("{:%Y%m%dT%H%M%S}", fmt::gmtime(static_cast<std::time_t>(t))); }

// 5,000 events, about 2 MB: one in five recurring (weekly with a weekday list, or daily) since years back, with
// excluded dates; alarms, a zone block and long folded descriptions, as exported calendars carry them.
std::string make_feed(int events, std::int64_t now) {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Korvane bench//RU\r\n";
    out += "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
           "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
           "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
           "END:STANDARD\r\nEND:VTIMEZONE\r\n";
    const std::int64_t day = 86400;
    const std::int64_t base = now - now % day;
    for (int i = 0; i < events; ++i) {
        out += "BEGIN:VEVENT\r\n";
        add_line(out, fmt::format("UID:{:08x}-{:04x}-4a1b-9c3d-{:012x}@calendar.example.com", i * 2654435761u, i % 65536,
                                  static_cast<unsigned long long>(i) * 40503u));
        add_line(out, "DTSTAMP:" + utc(now));
        bool recurring = i % 5 == 0;
        std::int64_t start;
        if (recurring) {
            // One to six years back, at hours around the current one so that some are under way today.
            start = base - (365 + i % 2000) * day + now % day + (i % 10 - 5) * 3600;
        } else {
            start = base + (i % 730 - 365) * day + (7 + i % 12) * 3600 + (i % 4) * 900;  // a year either side
        }
        std::int64_t length = (1 + i % 4) * 1800;
        if (i % 2) {
            add_line(out, "DTSTART;TZID=Europe/Berlin:" + local(start));
            add_line(out, "DTEND;TZID=Europe/Berlin:" + local(start + length));
        } else {
            add_line(out, "DTSTART:" + utc(start));
            add_line(out, "DTEND:" + utc(start + length));
        }
        if (recurring) {
            if (i % 10 == 0)
                add_line(out, "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR");
            else
                add_line(out, fmt::format("RRULE:FREQ=DAILY;INTERVAL={}", 1 + i % 3));
            std::string ex = "EXDATE:";
            for (int k = 1; k <= 3; ++k) ex += (k > 1 ? "," : "") + utc(start + k * 7 * day);
            add_line(out, ex);
        }
        add_line(out, fmt::format("SUMMARY:Встреча {} по проекту «Северный ветер»\\, этап {}", i, i % 17));
        add_line(out, fmt::format("DESCRIPTION:Повестка: сроки\\, бюджет и риски. Созвон: https://meet.example.com/{:x}",
                                  i * 7919u));
        add_line(out, "ORGANIZER;CN=Anna:mailto:anna@example.com");
        add_line(out, "STATUS:CONFIRMED");
        if (i % 3 == 0) {
            out += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Напоминание\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
        }
        out += "END:VEVENT\r\n";
    }
    return out + "END:VCALENDAR\r\n";
}

// About 2 MB of the forms that cost a reader most, each many times over: COUNT rules of every frequency begun
// long ago (with weekday, month and position parts), BYDAY lists written thousands of items long, rules within
// the day, long EXDATE and RDATE lists, moved series and a zone written one block per change since 1970.
std::string make_worst_feed(std::size_t bytes, std::int64_t now) {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Korvane bench//RU\r\nBEGIN:VTIMEZONE\r\nTZID:Zone\r\n";
    for (int y = 1970; y < 2038; ++y)
        out += fmt::format("BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:{}0329T020000\r\n"
                           "END:DAYLIGHT\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
                           "DTSTART:{}1025T030000\r\nEND:STANDARD\r\n",
                           y, y);
    out += "END:VTIMEZONE\r\n";
    std::string long_byday = "RRULE:FREQ=WEEKLY;BYDAY=";
    for (int i = 0; i < 4000; ++i) long_byday += i ? ",MO,TU,WE,TH,FR" : "MO,TU,WE,TH,FR";
    std::string long_list = "EXDATE;TZID=Zone:";
    for (int i = 0; i < 2000; ++i) long_list += fmt::format("{}20101{:02}T090000", i ? "," : "", 1 + i % 28);
    static const char* const kRules[] = {
        "RRULE:FREQ=MONTHLY;BYDAY=1MO,2TU,3WE,-1FR,-2TH;BYSETPOS=1,-1;COUNT=100000",
        "RRULE:FREQ=YEARLY;BYMONTH=1,3,5,7,9,11;BYDAY=MO,FR;COUNT=1000000",
        "RRULE:FREQ=DAILY;BYMONTH=2,4;BYMONTHDAY=1,15,-1;COUNT=1000000",
        "RRULE:FREQ=WEEKLY;BYMONTH=6;BYDAY=SA,SU;COUNT=1000000",
        "RRULE:FREQ=HOURLY;BYHOUR=9,17;COUNT=100000000",
        "RRULE:FREQ=MINUTELY;INTERVAL=7;BYMINUTE=0,30;COUNT=100000000",
        "RRULE:FREQ=SECONDLY;INTERVAL=3;BYSECOND=59;BYMONTH=2;COUNT=100000000",
        "RRULE:FREQ=SECONDLY;COUNT=100000000",
        "RRULE:FREQ=MONTHLY;BYMONTHDAY=31;BYMONTH=2",
    };
    const std::int64_t day = 86400;
    for (int i = 0; out.size() < bytes; ++i) {
        out += "BEGIN:VEVENT\r\n";
        out += fmt::format("UID:worst-{}\r\n", i);
        const int form = i % 12;
        const int year = form == 1 ? 1 : 1900 + i % 100;
        out += fmt::format("DTSTART;TZID=Zone:{:04}0101T090000\r\nDURATION:PT45M\r\n", year);
        if (form < 9) out += std::string(kRules[form]) + "\r\n";
        else if (form == 9) add_line(out, long_byday);
        else if (form == 10) out += "RRULE:FREQ=DAILY\r\n", add_line(out, long_list);
        else {
            out += "RRULE:FREQ=WEEKLY\r\n";
            std::string rdates = "RDATE:";
            for (int k = 0; k < 300; ++k) rdates += fmt::format("{}{}", k ? "," : "", utc(now - 30 * day + k * 3 * 3600));
            add_line(out, rdates);
        }
        out += fmt::format("SUMMARY:Тяжёлое событие {}\r\nEND:VEVENT\r\n", i);
        if (form == 11)
            out += fmt::format("BEGIN:VEVENT\r\nUID:worst-{}\r\nRECURRENCE-ID;RANGE=THISANDFUTURE;TZID=Zone:{:04}0108T090000\r\n"
                               "DTSTART;TZID=Zone:{:04}0108T100000\r\nSUMMARY:Перенесено\r\nEND:VEVENT\r\n",
                               i, year, year);
    }
    return out + "END:VCALENDAR\r\n";
}

// One costly form of rule, each event of it a little different (its year, hour and title), to `bytes`.
struct Form {
    const char* name;
    const char* rule;
    int year;  // the first year; 0: the start is `days_back` days before now
    int days_back;
};

const Form kForms[] = {
    {"SECONDLY with BYHOUR from year 1", "FREQ=SECONDLY;INTERVAL=7;BYHOUR=9,12,15", 1, 0},
    {"MINUTELY with BYHOUR from year 1", "FREQ=MINUTELY;INTERVAL=3;BYHOUR=9,12,15", 1, 0},
    {"SECONDLY with BYHOUR, 16 days back", "FREQ=SECONDLY;INTERVAL=5;BYHOUR=10,14", 0, 16},
    {"MINUTELY with BYHOUR, 16 days back", "FREQ=MINUTELY;BYHOUR=10,14", 0, 16},
    {"HOURLY working hours, COUNT, from 2020", "FREQ=HOURLY;BYHOUR=9,10,11,12,13,14,15,16,17;BYDAY=MO,TU,WE,TH,FR;COUNT=100000", 2020, 0},
    {"SECONDLY BYMONTH BYSECOND, COUNT, 1900s", "FREQ=SECONDLY;INTERVAL=3;BYSECOND=59;BYMONTH=2;COUNT=100000000", 1900, 0},
    {"DAILY BYMONTH, COUNT, from 1900", "FREQ=DAILY;BYMONTH=12;COUNT=9000", 1900, 0},
    {"WEEKLY BYMONTH BYMONTHDAY, COUNT, 1900s", "FREQ=WEEKLY;BYMONTH=1,6,12;BYMONTHDAY=1,2,3,10,20,-1;BYDAY=MO,TU,WE,TH,FR;COUNT=100000", 1900, 0},
    {"MONTHLY all days BYSETPOS 1-3, COUNT, year 1", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYSETPOS=1,2,3;COUNT=50000", 1, 0},
    {"DAILY BYMONTH=1..12 BYHOUR long BYSETPOS, year 1",
     "FREQ=DAILY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;BYHOUR=1,3,5,7,9,11,13,15,17,19,21,23;"
     "BYSETPOS=1,2,3,4,5,6,7,8,9,10,11,-1,-2,-3,-4,-5;COUNT=100000000", 1, 0},
    {"WEEKLY BYMONTH=1..12 BYHOUR long BYSETPOS, year 1",
     "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12;BYHOUR=1,3,5,7,9,11,13,15,17,19,21,23;"
     "BYSETPOS=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,-1,-2,-3,-4,-5,-6;COUNT=100000000", 1, 0},
    {"plain MONTHLY, COUNT, from year 1", "FREQ=MONTHLY;COUNT=30000", 1, 0},
    {"YEARLY BYWEEKNO BYDAY, from 2010", "FREQ=YEARLY;BYWEEKNO=1,10,20,30,40,50,-1;BYDAY=MO,WE,FR", 2010, 0},
};

std::string make_form_feed(const Form& form, std::size_t bytes, std::int64_t now) {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Korvane bench//RU\r\n";
    const std::int64_t day = 86400;
    for (int i = 0; out.size() < bytes; ++i) {
        out += fmt::format("BEGIN:VEVENT\r\nUID:form-{}\r\n", i);
        if (form.year) {
            out += fmt::format("DTSTART:{:04}{:02}{:02}T{:02}{:02}00\r\n", form.year + (form.year > 1 ? i % 3 : i % 50),
                               1 + i % 12, 1 + i % 28, 8 + i % 3, i % 60);
        } else {
            out += "DTSTART:" + local(now - form.days_back * day - (i % 24) * 3600) + "\r\n";
        }
        out += fmt::format("DURATION:PT{}M\r\nRRULE:{}\r\nSUMMARY:Событие {} формы\r\nEND:VEVENT\r\n", 1 + i % 45,
                           form.rule, i);
    }
    return out + "END:VCALENDAR\r\n";
}

}  // namespace

int main(int argc, char** argv) {
    int events = argc > 1 ? std::atoi(argv[1]) : 5000;
    const std::int64_t now = unix_now();
    const LocalZone zone = LocalZone::machine();
    std::string feed = make_feed(events, now);
    kv::testing::TempDir dir;
    auto file = dir / "feed.ics";
    kv::testing::spit(file, feed);
    std::fprintf(stderr, "ical: %d events, %.2f MB\n", events, static_cast<double>(feed.size()) / 1e6);

    std::vector<double> ours;
    std::size_t lines = 0, occurrences = 0;
    for (int run = 0; run < 7; ++run) {
        auto t0 = Clock::now();
        auto read = jobs::parse_ics(feed, now, zone);
        auto today = jobs::events_today(read, now, zone);
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        lines = today.size();
        occurrences = read.size();
    }

    std::vector<double> theirs;
    std::string script = std::string(KV_BENCH_DIR) + "/ical_reference.py";
    for (int run = 0; run < 3; ++run) {
        process::Command cmd("/usr/bin/python3");
        cmd.arg(script).arg(file.string()).arg(std::to_string(now));
        auto ran = process::run(std::move(cmd), std::chrono::minutes(10));
        if (!ran || !ran->status.success()) {
            std::fprintf(stderr, "ical: the reference did not run (python3-icalendar, python3-dateutil): %s\n",
                         ran ? ran->err.c_str() : ran.error().detail.c_str());
            return 1;
        }
        theirs.push_back(std::atof(ran->out.c_str()));
    }
    std::fprintf(stderr, "ical: %zu occurrences kept, %zu lines today\n", occurrences, lines);

    const std::string worst = make_worst_feed(2u << 20, now);
    std::vector<double> costly;
    for (int run = 0; run < 3; ++run) {
        auto t0 = Clock::now();
        auto read = jobs::parse_ics(worst, now, zone);
        auto today = jobs::events_today(read, now, zone);
        costly.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        lines = today.size();
        occurrences = read.size();
    }
    std::fprintf(stderr, "ical: worst forms %.2f MB, %zu occurrences kept, %zu lines today\n",
                 static_cast<double>(worst.size()) / 1e6, occurrences, lines);

    // Each costly form alone, a 2 MB feed of it.
    std::vector<std::pair<std::string, double>> forms;
    for (const Form& form : kForms) {
        const std::string text = make_form_feed(form, 2u << 20, now);
        std::vector<double> took;
        std::size_t left_out = 0, events_read = 0;
        for (int run = 0; run < 3; ++run) {
            auto t0 = Clock::now();
            auto read = jobs::read_ics(text, now, zone);
            auto today = jobs::events_today(read.events, now, zone);
            took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            lines = today.size();
            left_out = read.left_out.size();
            events_read = read.events.size();
        }
        std::fprintf(stderr, "ical: %s: %.2f MB, %zu occurrences kept, %zu lines today, %zu events left out\n", form.name,
                     static_cast<double>(text.size()) / 1e6, events_read, lines, left_out);
        forms.emplace_back(form.name, bench::quantile(took, 0.5));
    }

    const double mine = bench::quantile(ours, 0.5), python = bench::quantile(theirs, 0.5);
    bench::print({"ical: 5000-event feed to today's lines", mine, "ms", "python3-icalendar", python, "≤ 0.1 × reference"});
    bench::print_ratio("ical: 5000-event feed against python3-icalendar", mine / python, 0.1);
    bench::print({"ical: worst-form 2 MB feed to today's lines", bench::quantile(costly, 0.5), "ms",
                  "the 5000-event feed", mine, "≤ 1000 ms"});
    for (const auto& [name, ms] : forms)
        bench::print({"ical: 2 MB of " + name, ms, "ms", "the 5000-event feed", mine, "≤ 1000 ms"});
    return 0;
}
