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
#include "jobs/calendar.h"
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
    bench::print({"ical: 5000-event feed to today's lines", bench::quantile(ours, 0.5), "ms", "python3-icalendar",
                  bench::quantile(theirs, 0.5), "≤ 0.1 × reference"});
    return 0;
}
