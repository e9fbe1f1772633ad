// The iCal reader against two references, python3-recurring-ical-events and libical 3's own recurrence iterator
// (tests/peers/ical), over feeds generated across the whole space it reads: every FREQ with its BY parts,
// BYWEEKNO and BYYEARDAY (from either end), BYSETPOS, INTERVAL, COUNT (series of each frequency begun decades
// ago too), UNTIL in each form and WKST; rules by minutes and seconds at small intervals begun a day or more before
// the clock; starts in UTC, floating, in a zone of the database, in a zone only the feed's VTIMEZONE describes, or
// on a date; EXDATE and RDATE as lists and lines; moved, cancelled and THISANDFUTURE instances; DURATION in
// minutes, days and weeks; names, parameters and enumerated values in upper, lower and mixed case; X-WR-TIMEZONE
// or none; several VCALENDARs in one feed, each with its own X-WR-TIMEZONE and its own block of a TZID they share;
// several versions of one UID and of one RECURRENCE-ID (SEQUENCE, DTSTAMP, a cancellation among them) in one
// calendar and across calendars; lines folded at any octet (inside a title's letters too), titles with control
// characters and every escape of a text; RDATE;VALUE=PERIOD (its duration in lower case too); one-day events
// with their end at their start; zone blocks of yearly rules (the n-th weekday, a weekday among seven days of the
// month, BYSETPOS, COUNT reaching on or ending before the clock), of one part per change, or of RDATE onsets, under
// TZIDs with escaped commas or Outlook's unquoted custom zone, and feeds of plain series in such blocks alone; feeds of
// some hundreds of invitations, each a calendar with its own zone block (copies of one, or each its own); series
// written one instance a record; THISANDFUTURE moves by whole days; RECURRENCE-ID as a date; read on clocks at every hour of
// both change days of five zones with summer time (one southern, two that change at midnight) and on ordinary
// days and month ends of those and of a zone without it. A share of the feeds goes through the fetch road too,
// every one with a letter split by a fold among them: it must read the body as parse_ics reads the text. libical reads no X-WR-TIMEZONE and its
// iterator no RECURRENCE-ID, and it steps a rule within the day through every second of months that its date
// parts leave out: such feeds are compared with the Python reference only.
//
// A fixed seed runs in CI; a wide sweep by hand:
//   KV_BIN_DIR=$PWD/build/bin KV_ICAL_SWEEP_SEED=7 KV_ICAL_SWEEP_CASES=20000
//     build/bin/jobs_tests --gtest_filter='IcsReference.*'
//
// Where a reference reads a feed otherwise than RFC 5545 does, the reader keeps to the RFC and a differing case
// that shows such a form is counted under its quirk instead of failing. Where the two references disagree, the
// RFC decides: the days of a DURATION are nominal (3.3.6). A rule's instance at a local time the spring change
// skips is kept, read with the offset before the change, as the Python reference reads it (libical keeps it too,
// an hour off: its quirk below). The Python reference's quirks:
// - repeated hour: pytz's localize(is_dst=False) puts a local time that the autumn change passes twice on its
//   second pass; RFC 5545 3.3.5 takes the first. Marked on every case whose zones change back around the clock
//   and whose times (or a rule within the day) reach the small hours, and on every case that writes a local time
//   its zone passes twice (a series begun on a change day years ago).
// - local UNTIL: an UNTIL without Z (or a date) on a series with a zone is read by the reference as UTC
//   (it appends Z); RFC 5545 3.3.10 reads a local UNTIL on the start's clock, so it stays in the series' zone.
// - the start's offset: dateutil steps a zoned series on the offset of DTSTART and only then moves each instance to
//   its own, so a rule within the day across a change stops at UNTIL an hour early or late, an RDATE equal to
//   a rule's instance on the other side of a change is kept twice (or an hour off it once), and an EXDATE there
//   (in a rule within the day, or beside a BYHOUR that lists a day's hours) removes the instance an hour off it;
//   RFC 5545 3.3.10 compares instants, and a recurrence set holds an instance once.
// - THISANDFUTURE: the reference moves only the named instance; RFC 5545 3.8.4.4 moves it and every later one.
// - instances keyed by date: the reference keys a series' instances by their date, so an override replaces the
//   last instance of its date (an RDATE's, say) whatever its time; RFC 5545 3.8.4.4 names an instance by its
//   full date-time. Marked where a series has both an override and RDATE.
// - the start past UNTIL: the reference drops the DTSTART of a zoned series whose UNTIL (as it reads it) comes
//   before it; RFC 5545 3.8.5.3 builds the recurrence set from the initial DTSTART, which is always its first
//   instance. Marked where a series of UTC or zoned times has an UNTIL before its start.
// - times of a date: beside a DATE start the reference places instances at BYHOUR's hours, so a day has one
//   instance per hour and UNTIL's own date is lost; RFC 5545 3.3.10 allows no time parts with a DATE start, and a
//   date has no time of day. Marked on every date series with BYHOUR.
// - a floating length on the wall clock: the reference adds a floating series' length to each start on the wall
//   clock (and reads a start the spring change skips as the wall time it names), so near a change an instance is an
//   hour long or short, or ends where it begins; RFC 5545 3.8.5.3 gives every instance the exact duration of
//   DTSTART to DTEND, and 3.3.6 makes hours and minutes exact. Marked on floating series with a length whose clock
//   changes within a day of now or of the start, and on moved instances of floating series so.
// - a weekday's two-digit ordinal: python3-icalendar refuses a BYDAY item such as 10SU and drops the whole RRULE,
//   leaving the start alone; RFC 5545 3.3.10 allows ordinals of one or two digits (1 to 53). Marked where a YEARLY
//   BYDAY item has one.
// - a zone in a block not in upper case: python3-icalendar 4.0.3 drops the TZID of every time in an event whose
//   BEGIN line or property names are not in upper case, reading them as floating; RFC 5545 3.1 makes names and
//   parameters case-insensitive. Marked on every such event with a TZID.
// - a nominal length in a zone: python3-icalendar adds a DURATION's days to a zoned time without moving it to the
//   offset then in force, so an end across a change reads an hour off; RFC 5545 3.3.6 counts days on the wall
//   clock. Marked on zoned series with such a DURATION whose zone changes between a week and a day before the
//   clock and as long after it.
// - versions by DTSTAMP: of two versions of one UID with one SEQUENCE the reference keeps the later in the feed;
//   RFC 5545 3.8.7.2 and RFC 5546 2.1.5 take the later DTSTAMP.
// - a daily rule by days of the year: RFC 5545 3.3.10 allows no BYYEARDAY in a daily rule; the reader reads it as
//   no rule (its start alone), as libical does, and dateutil filters the days by it.
// - the next year's first week from the end: the days of December that belong to the next year's week 1 are
//   that week's, whether BYWEEKNO names it 1 or from the end of that year (-52 or -53), and the reader keeps them
//   in the set of their own year, as libical does; dateutil looks for them under 1 alone (a to-do of its own) and
//   loses them. Marked where a rule names today's first week from the end and that week begins in December.
// - an EXDATE in local mean time: python3-x-wr-timezone 0.0.5 sets the X-WR-TIMEZONE's pytz zone on floating times
//   with replace(), which gives them the zone's local mean time (-05:29 in Havana), and recurring-ical-events
//   compares an EXDATE with each instance by instant, so in a rule within the day it removes the instance that many
//   minutes off the excluded one (at 00:59 for an EXDATE of 23:30 in Havana's summer); RFC 5545 3.3.5 reads a
//   floating time in the zone's offset at that time. Marked on floating series within the day with an EXDATE under
//   an X-WR-TIMEZONE.
// - BYSETPOS of the start's period: dateutil leaves out the instances of DTSTART's period (week, month, year)
//   that come before DTSTART and only then picks BYSETPOS's positions, so that period's picks move (and a COUNT
//   series ends a period later); RFC 5545 3.3.10 picks the positions from the period's whole set, and 3.8.5.3
//   makes DTSTART the first instance. Marked on BYSETPOS rules with a COUNT or begun within a period of the clock.
// - escapes read twice: python3-icalendar reads a text's escapes one kind after another, so an escaped backslash
//   before n, N, a comma or a semicolon is read again as that escape ("C:\\new" as a line break); RFC 5545 3.3.11
//   reads them left to right, each once, as libical does. Marked on every title with an escaped backslash so.
// - a cancelled series' overrides: the reference shows the overrides of a series its organiser cancelled in a
//   later SEQUENCE; RFC 5546 3.2.5 cancels every instance. Marked where a cancelled version of a series has a
//   higher SEQUENCE than the latest override.
// Records of one UID with one SEQUENCE and DTSTAMP at other starts are a series written one instance a record,
// not versions (all kept, one event where the last of them stands, its instances in time order); the reference
// keeps one of a day when they say their SEQUENCE: marked under instances
// keyed by date.
// libical's quirks:
// - repeated hour, times of a date: as the Python reference's above (and libical expands BYHOUR beside a DATE
//   start).
// - skipped hour: libical reads a local time the spring change skips with the offset after the change, an hour
//   before where RFC 5545 3.3.5 (and the Python reference) places it. Marked like the repeated hour, for changes
//   forward.
// - BYSETPOS beside BYHOUR: libical picks the positions of a monthly or yearly rule otherwise than from the set
//   of the period's days and hours together (RFC 5545 3.3.10).
// - weeks numbered without WKST: libical numbers BYWEEKNO's weeks otherwise than from the rule's WKST; RFC 5545
//   3.3.10 counts week 1 as the first week of WKST with four days of the year. Marked where a WKST other than MO
//   stands beside BYWEEKNO.
// - limits that expand: libical expands BYMINUTE of a rule by minutes, and BYMINUTE and BYSECOND of one by
//   seconds; the table of RFC 5545 3.3.10 makes them limits.
// - BYSETPOS of a week: libical lists every day of a weekly rule's BYDAY beside BYSETPOS (and picks from each
//   day's times); RFC 5545 3.3.10 picks from the set of the whole week.
// - BYMONTHDAY of a week: RFC 5545 3.3.10 leaves BYMONTHDAY out of a weekly rule; the reader filters the days by
//   it, as the Python reference does, and libical reads it otherwise.
// - an instance twice: libical counts an instance once per copy of a BY item written twice, and a rule within the
//   day with BYHOUR yields DTSTART twice, both counted for COUNT; a recurrence set holds each instance once (RFC
//   5545 3.8.5.3). The harness keeps each instant once.
// - an interval across left-out hours: beside BYHOUR libical steps a rule by hours or minutes anew from each hour
//   listed; RFC 5545 3.3.10 counts INTERVAL in periods of the rule's frequency from DTSTART.
// - days from the month's end of a daily rule: libical 3.0.16 loses a negative BYMONTHDAY of a daily rule; RFC
//   5545 3.3.10 allows -31 to -1.
// - a week of the next year: with an INTERVAL, libical puts the December days of a week that belongs to the next
//   year into that year's period; the reader, as dateutil, keeps each day in the set of its own year (RFC 5545
//   3.3.10 names BYWEEKNO the weeks of the year).
// - a date UNTIL on times: beside a DTSTART with a time, libical ends the series before the midnight a DATE UNTIL
//   names; the reader, as dateutil, reads that DATE as its midnight and keeps an instance there (RFC 5545 3.3.10:
//   UNTIL is the last instance when the rule gives it).
// - a rule within the day stepped in exact time: libical steps HOURLY, MINUTELY and SECONDLY in exact time across
//   a change of the clock, so the hours of a series begun before it move; RFC 5545 3.3.10 evaluates a rule in the
//   local time of DTSTART, as the reader and the Python reference step it.
// - weeks of an interval counted from a moved start: libical moves DTSTART of a weekly rule to the first day of
//   BYDAY in its own order (weekdays reckoned from Sunday) and counts INTERVAL's weeks from the week it lands in;
//   RFC 5545 3.3.10 counts them from the week of WKST that holds DTSTART. Marked where the two weeks differ.
// - days of the month in the start's month alone: beside a yearly rule's BYMONTHDAY without BYMONTH, libical
//   takes the days only in DTSTART's month; RFC 5545 3.3.10's table makes BYMONTHDAY expand a yearly rule and
//   the rule names no month to limit it, so the reader, as dateutil, takes them in every month.
// - times listed from elsewhere: in a rule within the day libical walks BYHOUR, BYMINUTE and BYSECOND in the order
//   they are written, from the first entry as if DTSTART stood there, and steps to the next day (hour, minute) at
//   the list's end, so the first day loses the first entry (when it is not DTSTART's own) and the times written
//   before smaller ones; RFC 5545 3.3.10 makes each list a set. Marked on every such rule.
// - a duration in lower case: libical drops an RDATE period whose duration is written in lower case ("pt2h");
//   the literals of RFC 5545's grammar are read in any case (RFC 5234 2.3), as the reader reads them.
// A bound, not a quirk: the reader keeps at most kMaxEventOccurrences of one event, those under way or to come
// first, so the count in "…и ещё N" stops there; the generator's rules by minutes keep a day below it.
// The harnesses' own part (tests/jobs/ical_today_reference.py, tests/peers/ical): unfolding on the bytes before
// the Python library decodes them, each VCALENDAR parsed on its own, the latest version of a UID for libical
// (which keeps every copy), a title's control characters, and a day's event with its end at its start lasting
// the day. The Python library reads no RDATE period: such feeds are libical's only.
// Forms the generator never writes, as the reference would differ on every such case:
// - versions of a series whose days differ, or without SEQUENCE: the reference keeps one instance per UID and
//   date (the keying above), and both versions when one has no SEQUENCE. So versions keep their days and say
//   their SEQUENCE, and overrides go only to series with one instance a day.
// - a lone CR, VT, FF, NEL or line separator in a title: python3-icalendar ends a content line there.
// - a UTC UNTIL on a floating series, which RFC 5545 3.3.10 does not allow (UNTIL is then a local time): the
//   reference loses the series' RDATEs beside it.
// - BYDAY with plain and numbered weekdays together: dateutil keeps the days that are both; RFC 5545 3.3.10
//   takes either.
// - BYWEEKNO without BYDAY, or beside BYMONTH or BYMONTHDAY, and BYYEARDAY beside other day parts: RFC 5545 leaves
//   them open to reading, and the references read them differently.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <set>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/async.h"
#include "base/civil_date.h"
#include "base/text.h"
#include "ical_reference.h"
#include "jobs/calendar/calendar.h"
#include "testing/fake_http.h"

using namespace kv;
using namespace kv::jobs;

namespace {

constexpr std::int64_t kDay = 86400;
constexpr const char* kDayNames[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

enum Quirk {
    repeated_hour, local_until, until_offset, this_and_future, keyed_by_date, start_past_until, times_of_date,
    wall_length, two_digit_ordinal, recased_zone, nominal_length, versions_by_stamp, daily_year_day, next_year_week, mean_time_exdate, setpos_first_period,
    escapes_twice, cancelled_series, kQuirks
};
// Where libical reads otherwise than RFC 5545 (filled in below from what the sweep shows).
enum LibicalQuirk {
    libical_repeated_hour, libical_skipped_hour, libical_hours_setpos, libical_week_start, libical_expanding_limits, libical_weekly_setpos,
    libical_weekly_month_day, libical_exact_steps, libical_times_of_date, libical_twice, libical_hours_interval,
    libical_last_days, libical_week_year, libical_date_until, libical_week_phase, libical_year_month_days, libical_unordered,
    libical_lower_duration, kLibicalQuirks
};
constexpr const char* kLibicalQuirkNames[] = {"repeated hour", "skipped hour", "BYSETPOS beside BYHOUR",
                                              "weeks numbered without WKST", "limits that expand",
                                              "BYSETPOS of a week", "BYMONTHDAY of a week",
                                              "a rule within the day stepped in exact time", "times of a date",
                                              "an instance twice", "an interval across left-out hours",
                                              "days from the month's end of a daily rule",
                                              "a week of the next year", "a date UNTIL on times",
                                              "weeks of an interval counted from a moved start",
                                              "days of the month in the start's month alone",
                                              "times listed from elsewhere", "a duration in lower case"};

constexpr const char* kQuirkNames[] = {"repeated hour", "local UNTIL", "the start's offset", "THISANDFUTURE",
                                       "instances keyed by date", "the start past UNTIL", "times of a date",
                                       "a floating length on the wall clock",
                                       "a weekday's two-digit ordinal", "a zone in a block not in upper case",
                                       "a nominal length in a zone", "versions by DTSTAMP",
                                       "a daily rule by days of the year",
                                       "the next year's first week from the end",
                                       "an EXDATE in local mean time", "BYSETPOS of the start's period",
                                       "escapes read twice", "a cancelled series' overrides"};

struct ZoneInfo {
    const char* name;
    // The feed's VTIMEZONE for the zone's present rules, as yearly rules or one block per change since 1970.
    const char* daylight_rule;  // "BYMONTH=3;BYDAY=-1SU", empty without summer time
    const char* standard_rule;
    const char* standard_offset;
    const char* daylight_offset;
    unsigned daylight_hour, standard_hour;  // the local hours at which each change happens
    LocalDateTime changes[2];               // this year's change days, none without summer time
};

const ZoneInfo kZones[] = {
    {"Europe/Berlin", "BYMONTH=3;BYDAY=-1SU", "BYMONTH=10;BYDAY=-1SU", "+0100", "+0200", 2, 3,
     {{2024, 3, 31}, {2024, 10, 27}}},
    {"America/New_York", "BYMONTH=3;BYDAY=2SU", "BYMONTH=11;BYDAY=1SU", "-0500", "-0400", 2, 2,
     {{2024, 3, 10}, {2024, 11, 3}}},
    {"Australia/Sydney", "BYMONTH=10;BYDAY=1SU", "BYMONTH=4;BYDAY=1SU", "+1000", "+1100", 2, 3,
     {{2024, 10, 6}, {2024, 4, 7}}},
    {"Asia/Tokyo", "", "", "+0900", "+0900", 0, 0, {{}, {}}},
    // Zones that change at midnight: the spring change skips the first hour of the day.
    {"America/Havana", "BYMONTH=3;BYDAY=2SU", "BYMONTH=11;BYDAY=1SU", "-0500", "-0400", 0, 1,
     {{2024, 3, 10}, {2024, 11, 3}}},
    {"Atlantic/Azores", "BYMONTH=3;BYDAY=-1SU", "BYMONTH=10;BYDAY=-1SU", "-0100", "+0000", 0, 1,
     {{2024, 3, 31}, {2024, 10, 27}}},
};
constexpr int kZoneCount = static_cast<int>(std::size(kZones));

LocalDateTime civil(std::int64_t day, unsigned hour = 0, unsigned minute = 0, unsigned second = 0) {
    const CivilDate c = civil_from_days(day);
    return {static_cast<int>(c.year), c.month, c.day, hour, minute, second};
}
std::int64_t day_of(const LocalDateTime& t) { return days_from_civil(t.year, t.month, t.day); }
unsigned weekday(std::int64_t day) { return static_cast<unsigned>((day % 7 + 7 + 3) % 7); }

// Whether libical's weekly iterator counts a rule's weeks from another week than RFC 5545 3.3.10 does (the week
// of WKST that holds DTSTART). libical first moves DTSTART to the first day of BYDAY in its own order, reckoning
// weekdays from Sunday, and steps INTERVAL weeks on from the week it lands in; with an INTERVAL above 1 that can
// be the weeks between the right ones.
bool libical_moves_weeks(const std::string& rule, std::int64_t start_day) {
    auto part = [&](std::string_view name) -> std::string {
        const std::size_t at = rule.find(fmt::format(";{}=", name));
        if (at == std::string::npos) return {};
        const std::size_t from = at + name.size() + 2;
        return rule.substr(from, rule.find(';', from) - from);
    };
    const std::string interval = part("INTERVAL"), by = part("BYDAY"), wkst = part("WKST");
    if (interval.empty() || std::atoi(interval.c_str()) <= 1 || by.empty()) return false;
    auto day_number = [](std::string_view name) {
        for (unsigned d = 0; d < 7; ++d)
            if (name == kDayNames[d]) return d;
        return 0u;
    };
    // libical's numbers: Sunday 1 to Saturday 7.
    auto sunday_based = [](unsigned monday_based) { return static_cast<int>((monday_based + 1) % 7 + 1); };
    const int week_start = sunday_based(wkst.empty() ? 0 : day_number(wkst));
    int first = 0;
    for (std::size_t i = 0; i <= by.size();) {
        const std::size_t comma = std::min(by.find(',', i), by.size());
        const int d = sunday_based(day_number(by.substr(comma - 2, 2)));
        if (!first || (d - week_start + 7) % 7 < (first - week_start + 7) % 7) first = d;
        i = comma + 1;
    }
    const int here = sunday_based(weekday(start_day));
    int step = first - here;
    if (step != 0 && here < week_start) step -= 7;
    const std::int64_t moved = (here < first && step >= 0) || step < 0 ? start_day + step : start_day;
    auto week_of = [&](std::int64_t day) { return day - (sunday_based(weekday(day)) - week_start + 7) % 7; };
    return week_of(moved) != week_of(start_day);
}

std::string wall(const LocalDateTime& t) {
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}
std::string date_of(std::int64_t day) {
    const LocalDateTime t = civil(day);
    return fmt::format("{:04}{:02}{:02}", t.year, t.month, t.day);
}
std::string utc_of(std::int64_t at) { return wall(LocalZone::utc().to_local(at)) + "Z"; }
std::int64_t offset(const LocalZone& z, std::int64_t at) {
    const LocalDateTime l = z.to_local(at);
    return day_of(l) * kDay + l.hour * 3600 + l.minute * 60 + l.second - at;
}
// A local time as an instant: its first pass, or after a skipped hour as the offset before it reads it.
std::int64_t instant(const LocalZone& z, const LocalDateTime& t) {
    LocalInstants r = z.to_instants(t);
    if (r.kind != LocalInstants::none) return r.first;
    LocalDateTime before = t;
    const std::int64_t secs = day_of(t) * kDay + t.hour * 3600 + t.minute * 60 + t.second - 3600;
    before = civil(secs / kDay, static_cast<unsigned>(secs % kDay / 3600), static_cast<unsigned>(secs % 3600 / 60),
                   static_cast<unsigned>(secs % 60));
    return z.to_instants(before).first + 3600;
}

// Each zone looked up once: the generator asks for them for every event.
const LocalZone& zone_of(const char* name) {
    static std::map<std::string, LocalZone> zones;
    auto it = zones.find(name);
    if (it == zones.end()) it = zones.emplace(name, *LocalZone::named(name)).first;
    return it->second;
}

// How a zone block writes the zone's changes: yearly rules, one part per change since 1970, or one part of each
// kind with the changes as its RDATE onsets (RFC 5545 3.6.5).
enum BlockForm { yearly_rules, per_change, rdate_onsets };
// How a yearly rule names its day: the n-th weekday of the month, the weekday among seven days of the month (as
// zone compilers write "Sun>=8"), the weekday's position in the month's set (BYSETPOS); or the n-th weekday with a
// COUNT, from the first onset itself, that reaches 2037, or that ends with 2023 (the zone keeps its last offset
// from then on).
enum RuleForm { nth_weekday, month_days, set_position, counted_on, counted_out };

// The TZID property is a TEXT: a name with commas is written escaped, as Outlook writes "Amsterdam\, Berlin".
std::string zone_block(const ZoneInfo& z, std::string_view name, BlockForm form, RuleForm rule_form = nth_weekday) {
    std::string escaped;
    for (char ch : name) {
        if (ch == ',' || ch == ';' || ch == '\\') escaped += '\\';
        escaped += ch;
    }
    std::string out = fmt::format("BEGIN:VTIMEZONE\nTZID:{}\n", escaped);
    if (!*z.daylight_rule) {
        return out + fmt::format("BEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:{0}\nTZOFFSETTO:{0}\n"
                                 "TZNAME:JST\nEND:STANDARD\nEND:VTIMEZONE\n",
                                 z.standard_offset);
    }
    auto part = [&](bool daylight, const std::string& start, std::string_view rule) {
        const char* kind = daylight ? "DAYLIGHT" : "STANDARD";
        return fmt::format("BEGIN:{0}\nTZOFFSETFROM:{1}\nTZOFFSETTO:{2}\nDTSTART:{3}\n{4}END:{0}\n", kind,
                           daylight ? z.standard_offset : z.daylight_offset,
                           daylight ? z.daylight_offset : z.standard_offset, start, rule);
    };
    const unsigned dm = static_cast<unsigned>(std::atoi(z.daylight_rule + 8)),
                   sm = static_cast<unsigned>(std::atoi(z.standard_rule + 8));
    auto nth = [](int y, unsigned m, const char* rule) {
        const char* by = std::strstr(rule, "BYDAY=") + 6;
        const int n = std::atoi(by);
        const std::int64_t first = days_from_civil(y, m, 1);
        const unsigned len = static_cast<unsigned>(days_from_civil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) - first);
        if (n > 0) return first + (6 - weekday(first) + 7) % 7 + 7 * (n - 1);
        const std::int64_t last = first + len - 1;
        return last - (weekday(last) + 1) % 7;
    };
    if (form == yearly_rules) {
        for (const bool daylight : {true, false}) {
            const char* rule = daylight ? z.daylight_rule : z.standard_rule;
            const unsigned month = daylight ? dm : sm, hour = daylight ? z.daylight_hour : z.standard_hour;
            const int n = std::atoi(std::strstr(rule, "BYDAY=") + 6);
            std::string by = rule;
            std::string start = fmt::format("1970{:02}01T{:02}0000", month, hour);
            if (rule_form == month_days) {
                const unsigned first = n > 0 ? 7 * static_cast<unsigned>(n - 1) + 1 : (month == 4 || month == 11 ? 24 : 25);
                std::string days;
                for (unsigned d = first; d < first + 7; ++d) days += fmt::format("{}{}", days.empty() ? "" : ",", d);
                by = fmt::format("BYMONTH={};BYMONTHDAY={};BYDAY=SU", month, days);
            } else if (rule_form == set_position) {
                by = fmt::format("BYMONTH={};BYDAY=SU;BYSETPOS={}", month, n);
            } else if (rule_form == counted_on || rule_form == counted_out) {
                // From the first onset, so that DTSTART is the rule's first instance whichever way COUNT is read.
                start = wall(civil(nth(1970, month, rule), hour));
                by += fmt::format(";COUNT={}", rule_form == counted_on ? 68 : 54);
            }
            out += part(daylight, start, fmt::format("RRULE:FREQ=YEARLY;{}\n", by));
        }
        return out + "END:VTIMEZONE\n";
    }
    // One block per change, as some exporters write a zone's whole history.
    if (form == per_change) {
        for (int y = 1970; y <= 2037; ++y) {
            out += part(true, wall(civil(nth(y, dm, z.daylight_rule), z.daylight_hour)), "");
            out += part(false, wall(civil(nth(y, sm, z.standard_rule), z.standard_hour)), "");
        }
        return out + "END:VTIMEZONE\n";
    }
    // The first change as DTSTART, the others as RDATE: a list, in lines of ten years.
    for (const bool daylight : {true, false}) {
        const unsigned month = daylight ? dm : sm, hour = daylight ? z.daylight_hour : z.standard_hour;
        const char* rule = daylight ? z.daylight_rule : z.standard_rule;
        std::string onsets;
        for (int y = 1971; y <= 2037; ++y)
            onsets += fmt::format("{}{}", (y - 1971) % 10 == 0 ? (y == 1971 ? "RDATE:" : "\nRDATE:") : ",",
                                  wall(civil(nth(y, month, rule), hour)));
        out += part(daylight, wall(civil(nth(1970, month, rule), hour)), onsets + "\n");
    }
    return out + "END:VTIMEZONE\n";
}

struct Case {
    std::string name, text;
    std::int64_t now = 0;
    std::array<bool, kQuirks> quirks{};
    // libical reads no X-WR-TIMEZONE, and its iterator knows nothing of RECURRENCE-ID: such feeds are the
    // Python reference's only.
    bool libical = true;
    std::array<bool, kLibicalQuirks> libical_quirks{};
};

// One feed around one clock: a few events of random form, each written as exporters write them.
class FeedMaker {
public:
    FeedMaker(const ZoneInfo& machine, std::int64_t now, std::uint64_t seed)
        : machine_(machine), now_(now), rng_(seed) {}

    Case make(bool invitations = false, bool zone_forms = false) {
        if (invitations) return invited();
        if (zone_forms) return zoned_series();
        Case c;
        c.now = now_;
        // A feed of one calendar, or of several one after another (as exporters and proxies concatenate them),
        // each with its own X-WR-TIMEZONE and its own block of a TZID the others name too.
        cals_.assign(chance(15) ? static_cast<std::size_t>(pick(2, 3)) : 1u, Calendar{});
        static std::uint64_t shared_written = 0;
        shared_tzid_ = fmt::format("Office {}", ++shared_written);
        int j = 0;
        for (std::size_t k = 0; k < cals_.size(); ++k) {
            enter(k);
            if (chance(35)) {
                cals_[k].xwr = chance(70) ? &machine_ : &kZones[pick(0, kZoneCount - 1)];
                any_xwr_ = true;
            }
            xwr_ = cals_[k].xwr;
            const int n = pick(1, cals_.size() > 1 ? 2 : 3);
            for (int e = 0; e < n; ++e, ++j) cals_[k].events += event(j, cals_[k].blocks);
        }
        // Meetings as their organiser last sent them: versions of one UID and of one RECURRENCE-ID.
        if (chance(20)) versioned(j++);
        if (chance(8)) flat(j++);
        for (int q = 0; q < kQuirks; ++q) c.quirks[static_cast<std::size_t>(q)] = quirks_[static_cast<std::size_t>(q)];
        c.libical = libical_ && !any_xwr_;
        c.libical_quirks = libical_quirks_;
        c.libical_quirks[libical_repeated_hour] = quirks_[repeated_hour];
        c.libical_quirks[libical_skipped_hour] = skipped_;
        c.libical_quirks[libical_times_of_date] = quirks_[times_of_date];
        std::string text;
        for (const Calendar& cal : cals_) {
            text += "BEGIN:VCALENDAR\nPRODID:-//Example//Calendar 1.0//EN\nVERSION:2.0\nCALSCALE:GREGORIAN\n";
            if (cal.xwr) text += fmt::format("X-WR-TIMEZONE:{}\n", cal.xwr->name);
            text += cal.blocks + cal.events + "END:VCALENDAR\n";
        }
        c.text = written(text);
        return c;
    }

private:
    // A collection's saved invitations: some hundreds of calendars one after another, each with its zone block
    // (copies of one, or each of its own name and zone) and one meeting around today.
    Case invited() {
        Case c;
        c.now = now_;
        const int n = pick(257, 320);
        const bool copies = chance(50);
        const ZoneInfo* shared = &kZones[pick(0, kZoneCount - 1)];
        // A block per change since 1970 in each of hundreds of calendars makes a feed of megabytes.
        const BlockForm form = chance(50) ? yearly_rules : rdate_onsets;
        std::string text;
        for (int k = 0; k < n; ++k) {
            Series s{feed_zone, copies ? shared : &kZones[pick(0, kZoneCount - 1)],
                     copies ? std::string("Invitation") : fmt::format("Invitation {}", k)};
            const std::int64_t day = day_of(zone_of(s.zone->name).to_local(now_)) + pick(-1, 1);
            // Hours at which no zone here changes its clock.
            const unsigned h = static_cast<unsigned>(pick(5, 21)), m = static_cast<unsigned>(pick(0, 3) * 15);
            std::string ev = fmt::format("BEGIN:VEVENT\nUID:i{}-{}@example.com\nDTSTAMP:20240101T000000Z\n", k, rng_() % 100000);
            ev += timed("DTSTART", s, civil(day, h, m)) + timed("DTEND", s, civil(day, h + 1 + (chance(20) ? 1 : 0), m));
            ev += fmt::format("SUMMARY:Приглашение {}\nEND:VEVENT\n", k);
            text += "BEGIN:VCALENDAR\nPRODID:-//Example//Invitation 1.0//EN\nVERSION:2.0\nMETHOD:REQUEST\n" +
                    zone_block(*s.zone, s.tzid, form) + ev + "END:VCALENDAR\n";
        }
        c.text = written(text);
        for (int q = 0; q < kQuirks; ++q) c.quirks[static_cast<std::size_t>(q)] = quirks_[static_cast<std::size_t>(q)];
        c.libical = libical_;
        c.libical_quirks = libical_quirks_;
        return c;
    }

    // Plain series in zones only the feed's blocks describe, each block of any form and its yearly rules of any
    // form (month days, BYSETPOS, COUNT), at hours no change touches: nothing here is read otherwise by either
    // reference, so every line is compared with both.
    Case zoned_series() {
        Case c;
        c.now = now_;
        std::string blocks, events;
        static std::uint64_t zones_made = 0;
        for (int k = 0, n = pick(2, 4); k < n; ++k) {
            Series s{feed_zone, &kZones[pick(0, kZoneCount - 1)], fmt::format("Rule Zone {}", ++zones_made)};
            blocks += zone_block(*s.zone, s.tzid, block_form(), rule_form());
            const std::int64_t today = day_of(zone_of(s.zone->name).to_local(now_));
            const int freq = pick(0, 2);
            const std::int64_t day = today - (freq == 0 ? pick(-1, 1) : freq == 1 ? pick(0, 400) : 7 * pick(0, 50));
            const unsigned h = static_cast<unsigned>(pick(5, 21)), m = static_cast<unsigned>(pick(0, 3) * 15);
            std::string ev = fmt::format("BEGIN:VEVENT\nUID:z{}-{}@example.com\nDTSTAMP:20240101T000000Z\n", k, rng_() % 100000);
            ev += timed("DTSTART", s, civil(day, h, m)) + timed("DTEND", s, civil(day, h + 1, m));
            if (freq == 1) ev += "RRULE:FREQ=DAILY\n";
            if (freq == 2) ev += "RRULE:FREQ=WEEKLY\n";
            events += ev + fmt::format("SUMMARY:Пояс {}\nEND:VEVENT\n", k);
        }
        c.text = written("BEGIN:VCALENDAR\nPRODID:-//Example//Calendar 1.0//EN\nVERSION:2.0\n" + blocks + events +
                         "END:VCALENDAR\n");
        for (int q = 0; q < kQuirks; ++q) c.quirks[static_cast<std::size_t>(q)] = quirks_[static_cast<std::size_t>(q)];
        c.libical_quirks[libical_repeated_hour] = quirks_[repeated_hour];
        c.libical_quirks[libical_skipped_hour] = skipped_;
        return c;
    }

    // The feed's text as exporters write it: folded, with CRLF line ends.
    std::string written(std::string text) {
        text = folded(text);
        std::string crlf;
        for (char ch : text) {
            if (ch == '\n') crlf += '\r';
            crlf += ch;
        }
        return crlf;
    }

    int pick(int lo, int hi) { return lo + static_cast<int>(rng_() % static_cast<std::uint64_t>(hi - lo + 1)); }
    bool chance(int percent) { return pick(0, 99) < percent; }
    BlockForm block_form() { return chance(60) ? yearly_rules : chance(50) ? per_change : rdate_onsets; }
    RuleForm rule_form() {
        const int k = pick(0, 99);
        return k < 40 ? nth_weekday : k < 60 ? month_days : k < 80 ? set_position : k < 92 ? counted_on : counted_out;
    }

    struct Calendar {
        const ZoneInfo* xwr = nullptr;
        const ZoneInfo* shared = nullptr;  // the zone its block of the shared TZID describes
        std::string blocks, events;
    };
    void enter(std::size_t k) {
        cal_ = k;
        xwr_ = cals_[k].xwr;
    }

    // Lines folded as providers fold them, at any octet (a letter's bytes split too), continued with a space or
    // a tab; the longest lines always, others now and then.
    std::string folded(const std::string& text) {
        std::string out;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t lf = text.find('\n', at);
            const std::string line = text.substr(at, lf - at);
            at = lf + 1;
            if (line.size() <= 75 ? !chance(5) : !chance(80)) {
                out += line + "\n";
                continue;
            }
            std::size_t from = 0;
            while (from < line.size()) {
                const std::size_t n = std::min<std::size_t>(line.size() - from, static_cast<std::size_t>(chance(50) ? 75 : pick(1, 75)));
                if (from) out += chance(70) ? " " : "\t";
                out += line.substr(from, n) + "\n";
                from += n;
            }
        }
        return out;
    }

    // A title: plain, with an escaped comma, long and Cyrillic (folded inside its letters), or with control
    // characters of the kinds that would forge a line or a screen.
    std::string title(const std::string& base) {
        std::string t = base;
        if (chance(20)) t += "\\, важное";
        if (chance(15)) t += " — обсуждение квартального отчёта по продажам, планы на следующий месяц";
        // Every escape of a text, and an escaped backslash before each (a path: C:\\new\\reports).
        if (chance(10)) {
            static const char* const kEscapes[] = {"\\n", "\\N", "\\,", "\\;", "\\\\", "C:\\\\new\\\\reports",
                                                   "\\\\n", "\\\\N", "\\\\,", "\\\\;", "\\\\\\\\", "\\\\\\n", "\\\\\\,"};
            const int k = pick(0, static_cast<int>(std::size(kEscapes)) - 1);
            t += std::string(" ") + kEscapes[k] + " x";
            // python3-icalendar reads the escapes one kind after another, so an escaped backslash before n, N, a
            // comma or a semicolon is read again as that escape; RFC 5545 3.3.11 reads them left to right.
            if (k >= 5) quirks_[escapes_twice] = true;
        }
        if (chance(6)) {
            static const char* const kControls[] = {"\x1b[2J", "\x07", "\x7f", "\t", "\xc2\x9b", "\x00"};
            const int k = pick(0, 5);
            if (k == 5) libical_ = false;  // libical reads the feed as a C string
            t.insert(chance(50) ? t.size() : std::string("Событие").size(), std::string(kControls[k], k == 5 ? 1 : std::strlen(kControls[k])));
        }
        return t;
    }

    // Two or three versions of one meeting (a one-off, or a daily or weekly series on the same days), each at
    // its own hour with its own SEQUENCE and DTSTAMP, some cancelled, spread over the feed's calendars; and
    // versions of an override of one of its instances.
    void versioned(int j) {
        const std::string uid = fmt::format("v{}-{}@example.com", j, rng_() % 100000);
        const bool recurring = chance(50);
        const bool daily = chance(50);
        // Floating only in one calendar: across calendars of their own zones one floating RECURRENCE-ID names
        // other instants.
        const ZoneInfo* tz_zone = cals_.size() == 1 && chance(50) ? nullptr : &kZones[pick(0, kZoneCount - 1)];
        struct Version {
            int sequence;
            int stamp;
            std::size_t order;
            unsigned hour, minute;
            bool cancelled = false;
        };
        std::vector<Version> versions;
        const int n = pick(2, 3);
        std::int64_t back = 0, named_day = 0, today = 0;
        for (int v = 0; v < n; ++v) {
            enter(static_cast<std::size_t>(pick(0, static_cast<int>(cals_.size()) - 1)));
            Series s{};
            s.form = tz_zone ? database : floating;
            s.zone = tz_zone ? tz_zone : &machine_;
            if (tz_zone) s.tzid = tz_zone->name;
            // One wall date for every version, whichever calendar's clock it is on.
            if (v == 0) {
                today = day_of(zone_of(clock_zone(s)->name).to_local(now_));
                back = recurring ? (daily ? pick(1, 30) : 7 * pick(1, 8)) : pick(-1, 1) * -1;
                named_day = today + (recurring && daily ? pick(-1, 1) : 0);
            }
            const Version ver{pick(0, 2), pick(0, 3), cal_ * 1000 + cals_[cal_].events.size(),
                              static_cast<unsigned>(pick(6, 20)), static_cast<unsigned>(pick(0, 3) * 15)};
            versions.push_back(ver);
            const LocalDateTime start = civil(today - back, ver.hour, ver.minute);
            std::string lines = fmt::format("UID:{}\nDTSTAMP:2024010{}T000000Z\nSEQUENCE:{}\n", uid, ver.stamp + 1, ver.sequence);
            lines += timed("DTSTART", s, start);
            lines += timed("DTEND", s, civil(today - back, ver.hour + 1, ver.minute));
            if (recurring) lines += daily ? "RRULE:FREQ=DAILY\n" : "RRULE:FREQ=WEEKLY\n";
            lines += "SUMMARY:" + title(fmt::format("Встреча {}, версия {}", j, v)) + "\n";
            if (chance(20)) {
                lines += "STATUS:CANCELLED\n";
                versions.back().cancelled = true;
            }
            cals_[cal_].events += "BEGIN:VEVENT\n" + lines + "END:VEVENT\n";
        }
        // The version that counts: the highest SEQUENCE, then the latest DTSTAMP. The Python reference breaks a
        // tie of SEQUENCE by the order of the feed, never by DTSTAMP.
        auto latest = [&](const std::vector<Version>& vs) {
            std::size_t best = 0;
            for (std::size_t i = 1; i < vs.size(); ++i) {
                const Version &a = vs[i], &b = vs[best];
                if (a.sequence != b.sequence ? a.sequence > b.sequence : a.stamp != b.stamp ? a.stamp > b.stamp : a.order > b.order)
                    best = i;
            }
            for (std::size_t i = 0; i < vs.size(); ++i) {
                if (i != best && vs[i].sequence == vs[best].sequence && vs[i].order > vs[best].order) quirks_[versions_by_stamp] = true;
                // Tied in both at another time, they are a series written one instance a record, not versions
                // (the reader and libical keep both); the Python reference keeps one record of a UID a day.
                if (i != best && vs[i].sequence == vs[best].sequence && vs[i].stamp == vs[best].stamp &&
                    (vs[i].hour != vs[best].hour || vs[i].minute != vs[best].minute))
                    quirks_[keyed_by_date] = true;
            }
            return vs[best];
        };
        const Version master = latest(versions);
        if (!recurring || !chance(50)) return;
        std::vector<Version> moved;
        for (int v = 0, m = pick(2, 3); v < m; ++v) {
            enter(static_cast<std::size_t>(pick(0, static_cast<int>(cals_.size()) - 1)));
            Series s{};
            s.form = tz_zone ? database : floating;
            s.zone = tz_zone ? tz_zone : &machine_;
            if (tz_zone) s.tzid = tz_zone->name;
            const Version ver{pick(1, 3), pick(0, 3), cal_ * 1000 + cals_[cal_].events.size(),
                              static_cast<unsigned>(pick(6, 20)), static_cast<unsigned>(pick(0, 3) * 15)};
            moved.push_back(ver);
            std::string lines = fmt::format("UID:{}\nDTSTAMP:2024020{}T000000Z\nSEQUENCE:{}\n", uid, ver.stamp + 1, ver.sequence);
            lines += timed("RECURRENCE-ID", s, civil(named_day, master.hour, master.minute));
            lines += timed("DTSTART", s, civil(named_day, ver.hour, ver.minute));
            lines += fmt::format("DURATION:PT{}M\n", pick(1, 8) * 15);
            lines += "SUMMARY:" + title(fmt::format("Перенесено {}, версия {}", j, v)) + "\n";
            if (chance(20)) lines += "STATUS:CANCELLED\n";
            cals_[cal_].events += "BEGIN:VEVENT\n" + lines + "END:VEVENT\n";
        }
        // A cancelled series takes along the overrides of an earlier SEQUENCE (RFC 5546 3.2.5); the Python
        // reference shows them still.
        const Version last_moved = latest(moved);
        for (const Version& v : versions)
            if (v.cancelled && v.sequence > last_moved.sequence) quirks_[cancelled_series] = true;
        libical_ = false;  // the harness expands no RECURRENCE-ID with libical
    }

    // A series written one instance a record: records of one UID with one DTSTAMP (and one SEQUENCE, or none),
    // each at its own start on the days around today.
    void flat(int j) {
        enter(static_cast<std::size_t>(pick(0, static_cast<int>(cals_.size()) - 1)));
        Series s{};
        const int f = pick(0, 2);
        s.form = f == 0 ? floating : f == 1 ? database : utc;
        s.zone = f == 1 ? &kZones[pick(0, kZoneCount - 1)] : &machine_;
        if (f == 1) s.tzid = s.zone->name;
        const ZoneInfo* cz = clock_zone(s);
        const std::int64_t today = day_of((cz ? zone_of(cz->name) : LocalZone::utc()).to_local(now_));
        const std::string uid = fmt::format("f{}-{}@example.com", j, rng_() % 100000);
        const bool sequenced = chance(30);
        std::set<std::pair<std::int64_t, unsigned>> starts;
        std::set<std::int64_t> days;
        for (int k = pick(2, 4); k > 0; --k) {
            const std::int64_t day = today + pick(-1, 1);
            const unsigned hour = static_cast<unsigned>(pick(5, 21));
            if (!starts.insert({day, hour}).second) continue;
            // The Python reference keeps one record of a UID a day when each says its SEQUENCE.
            if (!days.insert(day).second && sequenced) quirks_[keyed_by_date] = true;
            std::string lines = fmt::format("UID:{}\nDTSTAMP:20240301T000000Z\n{}", uid, sequenced ? "SEQUENCE:0\n" : "");
            lines += timed("DTSTART", s, civil(day, hour, 0)) + timed("DTEND", s, civil(day, hour + 1, 30));
            lines += "SUMMARY:" + title(fmt::format("Занятие {}", j)) + "\n";
            cals_[cal_].events += "BEGIN:VEVENT\n" + lines + "END:VEVENT\n";
        }
    }

    // Whether the zone changes its clock back within three days of the clock.
    bool changes_back(const ZoneInfo* z) {
        if (!z) return false;
        const LocalZone& lz = zone_of(z->name);
        return offset(lz, now_ - 3 * kDay) > offset(lz, now_ + 3 * kDay);
    }
    bool changes_forward(const ZoneInfo* z) {
        if (!z) return false;
        const LocalZone& lz = zone_of(z->name);
        return offset(lz, now_ - 3 * kDay) < offset(lz, now_ + 3 * kDay);
    }
    // Whether the zone's offset changes between `back` before the clock and `ahead` after it.
    bool changes_within(const ZoneInfo* z, std::int64_t back, std::int64_t ahead) {
        if (!z) return false;
        const LocalZone& lz = zone_of(z->name);
        return offset(lz, now_ - back) != offset(lz, now_ + ahead);
    }
    void touch_hour(unsigned hour) {
        if (hour <= 3) small_hours_ = true;
    }

    // How the event's times are written.
    enum Form { utc, floating, database, other_database, feed_zone, date };
    struct Series {
        Form form;
        const ZoneInfo* zone;  // whose clock its local times are on (UTC: none)
        std::string tzid;      // for database and feed zones
    };

    std::string timed(const char* prop, const Series& s, const LocalDateTime& t) {
        touch_hour(t.hour);
        // A local time written in an hour its zone repeats or skips, whatever the clock: a series begun years ago
        // on a change day (at midnight in Havana and the Azores) reads on it still.
        if (s.form != utc && s.form != date)
            if (const ZoneInfo* z = clock_zone(s)) {
                const LocalInstants::Kind kind = zone_of(z->name).to_instants(t).kind;
                if (kind == LocalInstants::two) quirks_[repeated_hour] = true;
                if (kind == LocalInstants::none) skipped_ = true;
            }
        switch (s.form) {
            case utc: {
                const ZoneInfo* cz = clock_zone(s);
                return fmt::format("{}:{}\n", prop, utc_of(instant(cz ? zone_of(cz->name) : LocalZone::utc(), t)));
            }
            case floating: return fmt::format("{}:{}\n", prop, wall(t));
            case date: return fmt::format("{};VALUE=DATE:{}\n", prop, date_of(day_of(t)));
            default: {
                // A parameter value with a comma, a semicolon or a colon is quoted, but Outlook's custom zone.
                const bool quote = s.tzid.find_first_of(",;") != std::string::npos;
                return fmt::format("{};TZID={}{}{}:{}\n", prop, quote ? "\"" : "", s.tzid, quote ? "\"" : "", wall(t));
            }
        }
    }
    std::string values(const char* prop, const Series& s, const std::vector<LocalDateTime>& ts) {
        if (ts.empty()) return {};
        if (chance(50)) {  // one line each
            std::string out;
            for (const auto& t : ts) out += timed(prop, s, t);
            return out;
        }
        std::string line = timed(prop, s, ts[0]);
        line.pop_back();
        for (std::size_t i = 1; i < ts.size(); ++i) {
            std::string one = timed(prop, s, ts[i]);
            line += "," + one.substr(one.rfind(':') + 1, one.size() - one.rfind(':') - 2);
        }
        return line + "\n";
    }
    // The zone whose days the series keeps.
    const ZoneInfo* clock_zone(const Series& s) {
        if (s.form == utc) return xwr_ ? xwr_ : nullptr;
        if (s.form == floating) return xwr_ ? xwr_ : &machine_;
        if (s.form == date) return &machine_;
        return s.zone;
    }
    bool zoned(const Series& s) {
        return s.form == database || s.form == other_database || s.form == feed_zone || (s.form == utc && xwr_) ||
               (s.form == floating && xwr_);
    }

    std::string event(int j, std::string& blocks) {
        Series s{};
        const int f = pick(0, 99);
        s.form = f < 15 ? utc : f < 35 ? floating : f < 65 ? database : f < 75 ? other_database : f < 88 ? feed_zone : date;
        s.zone = &machine_;
        if (s.form == database) s.tzid = machine_.name;
        if (s.form == other_database) s.zone = &kZones[pick(0, kZoneCount - 1)], s.tzid = s.zone->name;
        if (s.form == feed_zone && cals_.size() > 1 && chance(60)) {
            // The TZID every calendar of the feed names, each with a block of its own zone.
            Calendar& cal = cals_[cal_];
            if (!cal.shared) {
                cal.shared = &kZones[pick(0, kZoneCount - 1)];
                blocks += zone_block(*cal.shared, shared_tzid_, block_form(), rule_form());
            }
            s.zone = cal.shared;
            s.tzid = shared_tzid_;
        } else if (s.form == feed_zone) {
            s.zone = &kZones[pick(0, kZoneCount - 1)];
            // Unique in the whole run: python3-icalendar keeps a zone block by its TZID for the life of the process.
            static std::uint64_t zones_written = 0;
            // Some named as Outlook names its zones: with commas (escaped in the block, quoted in the parameter),
            // or as its custom zone, whose colons stand unquoted in the parameter (python3-icalendar ends the
            // parameters at the first of them and loses the time: such feeds are libical's).
            const int named = pick(0, 99);
            ++zones_written;
            s.tzid = named < 85   ? fmt::format("Feed Zone {}", zones_written)
                     : named < 97 ? fmt::format("Feed Zone {}, Amsterdam, Berlin", zones_written)
                                  : fmt::format("tzone://Microsoft/Custom {}", zones_written);
            blocks += zone_block(*s.zone, s.tzid, block_form(), rule_form());
        }
        const ZoneInfo* cz = clock_zone(s);
        const LocalZone clock = cz ? zone_of(cz->name) : LocalZone::utc();
        const std::int64_t today = day_of(clock.to_local(now_));
        small_hours_ = false;

        // The rule.
        static const char* const kFreqs[] = {"YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY", "MINUTELY", "SECONDLY"};
        const bool recurring = chance(80);
        int freq = -1;
        if (recurring) {
            const int w = pick(0, 99);
            freq = w < 10 ? 0 : w < 25 ? 1 : w < 50 ? 2 : w < 70 ? 3 : w < 80 ? 4 : w < 90 ? 5 : 6;
            if (s.form == date && freq > 3) freq = pick(0, 3);
        }
        const bool sub_daily = freq >= 4;
        const bool with_until = recurring && chance(20);
        // A COUNT series begun decades ago (an hourly one with its hours listed), or a rule within the minute
        // range at a small interval begun a day or more before the clock.
        const bool old_count = recurring && !with_until && freq <= 4 && chance(20);
        const bool dense = recurring && freq >= 5 && chance(40);
        std::int64_t back = 0;
        if (old_count) back = freq == 4 ? pick(365, 7300) : pick(3650, 16000);
        else if (dense) back = freq == 5 ? pick(1, 3) : pick(1, 2);
        else switch (freq) {
            case 0: back = pick(0, 3650); break;
            case 1: back = pick(0, 1500); break;
            case 2: back = pick(0, 700); break;
            case 3: back = pick(0, 400); break;
            case 4: back = pick(0, 20); break;
            case 5: back = pick(0, 2); break;
            case 6: back = pick(0, 1); break;
            default: back = pick(-2, 2);
        }
        const unsigned latest = with_until ? 21 : 23;
        auto some_time = [&] {
            const unsigned h = chance(30) ? static_cast<unsigned>(pick(0, 3)) : static_cast<unsigned>(pick(5, static_cast<int>(latest)));
            return std::pair{h, static_cast<unsigned>(pick(0, 3) * 15)};
        };
        auto [h, m] = some_time();
        const LocalDateTime start = civil(today - back, h, m, sub_daily && chance(30) ? static_cast<unsigned>(pick(0, 59)) : 0);

        std::string lines = fmt::format("UID:e{}-{}@example.com\nDTSTAMP:20240101T000000Z\n", j, rng_() % 100000);
        lines += timed("DTSTART", s, start);
        // Its length.
        const int len_form = pick(0, 9);
        if (s.form == date) {
            // One day's events are written with an end at their start too (a DTEND of the same date, PT0S).
            if (len_form < 4) lines += fmt::format("DTEND;VALUE=DATE:{}\n", date_of(day_of(start) + (chance(20) ? 0 : pick(1, 3))));
            else if (len_form < 6) lines += chance(20) ? "DURATION:PT0S\n" : fmt::format("DURATION:P{}D\n", pick(1, 2));
        } else if (len_form < 6) {
            const std::int64_t mins = pick(1, 12) * 15;
            const std::int64_t local = day_of(start) * kDay + start.hour * 3600 + start.minute * 60 + start.second + mins * 60;
            lines += timed("DTEND", s, civil(local / kDay, static_cast<unsigned>(local % kDay / 3600),
                                             static_cast<unsigned>(local % 3600 / 60), static_cast<unsigned>(local % 60)));
        } else if (len_form < 8) {
            // Days and weeks of a DURATION are nominal: across a change of the clock they keep the wall time.
            if (!sub_daily && chance(25)) {
                lines += chance(30) ? "DURATION:P1W\n" : fmt::format("DURATION:P{}D{}\n", pick(1, 2), chance(30) ? "T2H" : "");
                const ZoneInfo* z = clock_zone(s);
                if (z && z != &kZones[3] && (s.form != floating || xwr_)) nominal_ = true;
            } else {
                lines += fmt::format("DURATION:PT{}M\n", pick(1, 12) * 15);
            }
        }
        if (s.form == floating && len_form < 8) {
            auto changes_near = [&](std::int64_t at) { return offset(clock, at - kDay) != offset(clock, at + kDay); };
            if (changes_near(now_) || changes_near(instant(clock, start))) quirks_[wall_length] = true;
        }
        lines += "SUMMARY:" + title(fmt::format("Событие {}", j)) + "\n";
        if (chance(5)) lines += "STATUS:CANCELLED\n";

        bool one_a_day = true;
        if (recurring) {
            std::string rule = fmt::format("RRULE:FREQ={}", kFreqs[freq]);
            // Weeks and days of the year, from either end, around today's.
            enum { plain, week_number, year_day } yearly = plain;
            if (freq == 0 && chance(35)) yearly = chance(50) ? week_number : year_day;
            if (freq == 4 && chance(10)) yearly = year_day;
            // RFC 5545 3.3.10 allows no BYYEARDAY in a daily rule: its start alone, as libical reads it; the Python
            // reference filters the days by it.
            if (freq == 3 && chance(4)) yearly = year_day, quirks_[daily_year_day] = true;
            const LocalDateTime now_local = clock.to_local(now_);
            const std::int64_t jan1 = days_from_civil(now_local.year, 1, 1);
            const int year_len = static_cast<int>(days_from_civil(now_local.year + 1, 1, 1) - jan1);
            if (dense) {
                static const int kDense[2][5] = {{1, 2, 3, 5, 2}, {7, 13, 30, 59, 87}};
                const int interval = kDense[freq - 5][pick(0, 4)];
                rule += fmt::format(";INTERVAL={}", interval);
                // Listed hours or minutes keep the reference's walk short; an unlisted minute rule steps at
                // least two, so that no day has more instances than the reader keeps of one event.
                if (freq == 6) rule += fmt::format(";BYMINUTE={},{}", pick(0, 29), pick(30, 59));
                if (freq == 6 ? chance(30) : interval == 1) rule += fmt::format(";BYHOUR={},{},{}", pick(0, 7), pick(8, 15), pick(16, 23));
            } else if (chance(50)) {
                static const int kSub[3][6] = {{1, 2, 3, 4, 5, 6}, {10, 15, 20, 30, 45, 90}, {600, 900, 1200, 1800, 3600, 5400}};
                rule += fmt::format(";INTERVAL={}", sub_daily ? kSub[freq - 4][pick(0, 5)] : pick(1, 4));
            } else if (freq == 5) {
                rule += ";INTERVAL=30";
            } else if (freq == 6) {
                rule += ";INTERVAL=1800";
            }
            bool listed = false, plain_days = false, numbered_days = false, year_ordinals = false;
            std::size_t day_items = 0;
            if (yearly == week_number) {
                unsigned wkst = 0;
                if (chance(30)) {
                    wkst = static_cast<unsigned>(pick(0, 6));
                    rule += fmt::format(";WKST={}", kDayNames[wkst]);
                }
                // Today's week as that week start counts it (week 1 holds four days of its year).
                auto week_one = [&](std::int64_t y) {
                    const std::int64_t j = days_from_civil(static_cast<int>(y), 1, 1);
                    const std::int64_t b = (weekday(j) + 7 - wkst) % 7;
                    return b <= 3 ? j - b : j - b + 7;
                };
                std::int64_t y = now_local.year;
                if (today < week_one(y)) --y;
                else if (today >= week_one(y + 1)) ++y;
                const int n = static_cast<int>((today - week_one(y)) / 7 + 1) + pick(-1, 1);
                const int weeks = static_cast<int>((week_one(y + 1) - week_one(y)) / 7);
                const bool from_end = n >= 1 && chance(30);
                rule += fmt::format(";BYWEEKNO={}", n < 1 ? 1 : from_end ? n - weeks - 1 : n);
                // dateutil looks for the December days of the next year's first week under BYWEEKNO=1 alone, not
                // under that week's number from the end.
                if (from_end && n == 1 && week_one(y) < days_from_civil(static_cast<int>(y), 1, 1)) quirks_[next_year_week] = true;
                std::set<std::string> items{kDayNames[weekday(today + pick(-1, 1))]};
                if (chance(50)) items.insert(kDayNames[pick(0, 6)]);
                std::string by;
                for (const auto& i : items) by += (by.empty() ? "" : ",") + i;
                rule += ";BYDAY=" + by;
            } else if (yearly == year_day) {
                const int n = std::clamp(static_cast<int>(today - jan1 + 1) + pick(-1, 1), 1, year_len);
                std::string by = fmt::format("{}", n >= 1 && n <= year_len && chance(30) ? n - year_len - 1 : n);
                if (chance(30)) by += fmt::format(",{}", chance(50) ? pick(1, 366) : -pick(1, 366));
                rule += ";BYYEARDAY=" + by;
            } else if (chance(40)) {  // BYDAY: plain weekdays, or numbered ones for MONTHLY and YEARLY
                const int k = pick(1, 3);
                const bool numbered = freq <= 1 && chance(50);
                std::set<std::string> items;
                for (int i = 0; i < k; ++i) {
                    const char* d = kDayNames[pick(0, 6)];
                    if (numbered) {
                        const bool through_year = freq == 0 && chance(30);
                        year_ordinals = year_ordinals || through_year;
                        const int n = through_year ? (chance(50) ? pick(1, 52) : -pick(1, 5))
                                                   : (chance(70) ? pick(1, 4) : -pick(1, 2));
                        items.insert(fmt::format("{}{}", n, d));
                        if (n >= 10 || n <= -10) quirks_[two_digit_ordinal] = true;
                    } else {
                        items.insert(d);
                    }
                }
                std::string by;
                for (const auto& i : items) by += (by.empty() ? "" : ",") + i;
                rule += ";BYDAY=" + by;
                plain_days = !numbered;
                numbered_days = numbered;
                day_items = items.size();
                listed = listed || items.size() > 1 || freq <= 2;
            }
            // Every rule must give instances now and then: the reference walks a rule that gives none to year
            // 9999. So days every month has, and BYSETPOS only on sets that hold as many.
            if (yearly == plain && !numbered_days && chance(25)) {
                std::string by = fmt::format("{}", chance(25) ? -pick(1, 5) : pick(1, 28));
                if (chance(30)) by += fmt::format(",{}", pick(1, 28));
                rule += ";BYMONTHDAY=" + by;
                listed = true;
            }
            if (yearly == plain && !year_ordinals && chance(25)) {
                const int mon = static_cast<int>(civil(today).month);
                std::string by = fmt::format("{}", chance(70) ? mon : pick(1, 12));
                if (chance(40)) by += fmt::format(",{}", pick(1, 12));
                rule += ";BYMONTH=" + by;
            }
            if (!sub_daily && chance(10)) {
                rule += fmt::format(";BYHOUR={},{}", pick(0, static_cast<int>(latest)), start.hour);
                touch_hour(0);
                one_a_day = false;
                if (s.form == date) quirks_[times_of_date] = true;
            }
            if (freq == 4 && old_count) rule += fmt::format(";BYHOUR={},{}", pick(0, 23), start.hour);
            else if (freq == 4 && chance(30)) rule += chance(50) ? ";BYMINUTE=0,30" : fmt::format(";BYHOUR={},{}", pick(0, 23), pick(0, 23));
            if (freq == 5 && !dense && chance(30)) rule += chance(50) ? fmt::format(";BYHOUR={},{}", pick(0, 23), pick(0, 23)) : ";BYMINUTE=0,15,30";
            if (freq == 6 && !dense && chance(30)) rule += ";BYMINUTE=0,30;BYSECOND=0";
            if (listed && yearly == plain && freq <= 2 && chance(30)) {
                static const int kPos[] = {1, -1, 2, -2};
                const int wide = freq <= 1 && plain_days ? 3 : freq == 2 && day_items > 1 ? 3 : 1;
                rule += fmt::format(";BYSETPOS={}", kPos[pick(0, wide)]);
                if (chance(30)) rule += fmt::format(",{}", kPos[pick(0, wide)]);
            }
            if (freq == 2 && chance(25)) rule += fmt::format(";WKST={}", kDayNames[pick(0, 6)]);
            if (with_until) {
                const std::int64_t day = today + pick(-2, 3);
                int form = s.form == date ? 2 : pick(0, 2);
                if (form == 0 && s.form == floating && !xwr_) form = 1;
                if (form == 0) rule += ";UNTIL=" + utc_of(instant(clock, civil(day, 23, 59, 59)));
                else if (form == 1) rule += ";UNTIL=" + wall(civil(day, 23, 59, 59));
                else rule += ";UNTIL=" + date_of(day);
                if (form != 0 && zoned(s)) quirks_[local_until] = true;
                if (form == 2 && s.form != date) libical_quirks_[libical_date_until] = true;
                // Where the reference reads the UNTIL (a local one or a date as UTC) against the start's instant.
                if (s.form != floating && s.form != date) {
                    const std::int64_t until_at = form == 0 ? instant(clock, civil(day, 23, 59, 59))
                                                  : form == 1 ? day * kDay + kDay - 1
                                                              : day * kDay;
                    const LocalZone start_zone = s.form == utc ? clock : zone_of(s.zone->name);
                    if (until_at < instant(start_zone, start)) quirks_[start_past_until] = true;
                }
                if (sub_daily && zoned(s)) quirks_[until_offset] = true;
            } else if (old_count) {
                // About as many as have passed, so that the series ends around today or runs on.
                const std::int64_t periods = freq == 0 ? back / 365 : freq == 1 ? back * 12 / 365 : freq == 2 ? back / 7
                                           : freq == 3 ? back : back * 2;
                rule += fmt::format(";COUNT={}", std::max<std::int64_t>(1, periods + pick(-3, 3)));
            } else if (chance(25)) {
                const std::int64_t periods = freq == 0 ? back / 365 : freq == 1 ? back / 30 : freq == 2 ? back / 7 : back;
                rule += fmt::format(";COUNT={}", pick(1, static_cast<int>(std::min<std::int64_t>(periods * 2 + 5, 400))));
            }
            lines += rule + "\n";
            if (sub_daily) small_hours_ = true;
            // libical steps a rule within the day through every second of the months its date parts leave out.
            auto has = [&](const char* part) { return rule.find(part) != std::string::npos; };
            if (sub_daily && (has("BYMONTH") || has("BYYEARDAY"))) libical_ = false;
            // libical expands what RFC 5545 3.3.10's table makes a limit: BYMINUTE of a rule by minutes, BYMINUTE
            // and BYSECOND of one by seconds.
            if ((freq == 5 && has("BYMINUTE")) || (freq == 6 && (has("BYMINUTE") || has("BYSECOND"))))
                libical_quirks_[libical_expanding_limits] = true;
            // It picks BYSETPOS of a weekly rule otherwise than from the week's set (3.3.10), and reads BYMONTHDAY,
            // which 3.3.10 leaves out of a weekly rule, otherwise than the Python reference and the reader do.
            if (freq == 2 && has("BYSETPOS")) libical_quirks_[libical_weekly_setpos] = true;
            // Beside BYHOUR it picks BYSETPOS of a monthly or yearly rule otherwise than from the set of the
            // period's days and hours together (3.3.10).
            if (freq <= 1 && has("BYSETPOS") && has("BYHOUR")) libical_quirks_[libical_hours_setpos] = true;
            // It numbers BYWEEKNO's weeks otherwise than from the WKST the rule gives (3.3.10: week 1 is the
            // first week of WKST with four days of the year).
            if (has("BYWEEKNO") && has("WKST=") && !has("WKST=MO")) libical_quirks_[libical_week_start] = true;
            // It counts a BY item written twice twice for COUNT; a recurrence set holds an instance once (RFC 5545
            // 3.3.10, and 3.8.5.3's set).
            for (const char* part : {"BYHOUR=", "BYMONTH=", "BYMONTHDAY=", "BYDAY=", "BYYEARDAY=", "BYMINUTE="}) {
                const std::size_t at = rule.find(part);
                if (at == std::string::npos) continue;
                std::string list = rule.substr(at + std::strlen(part));
                list = list.substr(0, list.find(';'));
                std::set<std::string> seen;
                for (std::size_t i = 0; i <= list.size();) {
                    const std::size_t comma = std::min(list.find(',', i), list.size());
                    if (!seen.insert(list.substr(i, comma - i)).second) libical_quirks_[libical_twice] = true;
                    i = comma + 1;
                }
            }
            // Beside BYHOUR, a rule within the day yields DTSTART twice, and COUNT counts both.
            if (sub_daily && has("BYHOUR") && has("COUNT")) libical_quirks_[libical_twice] = true;
            // Beside BYHOUR it steps a rule by hours or minutes anew from each hour listed, not on from DTSTART by
            // its INTERVAL (3.3.10: the interval counts periods of the rule's frequency).
            if (sub_daily && has("BYHOUR") && !has("INTERVAL=1;") && has("INTERVAL=")) libical_quirks_[libical_hours_interval] = true;
            // It loses BYMONTHDAY counted from the month's end in a daily rule (3.3.10 allows -31 to -1).
            if (freq == 3 && has("BYMONTHDAY=-")) libical_quirks_[libical_last_days] = true;
            // With an INTERVAL, it puts the December days of a week that belongs to the next year into that
            // year's period; the reader, as dateutil, keeps each day in its own year's set (3.3.10 says only that
            // BYWEEKNO names the weeks of the year).
            if (has("BYWEEKNO") && has("INTERVAL=") && !has("INTERVAL=1;")) libical_quirks_[libical_week_year] = true;
            if (freq == 2 && has("BYMONTHDAY")) libical_quirks_[libical_weekly_month_day] = true;
            // dateutil picks BYSETPOS's positions of the start's period among the instances from DTSTART on, so
            // that period's picks move, and a COUNT counts on from them.
            if (has("BYSETPOS") && (has(";COUNT=") || back <= (freq == 0 ? 366 : freq == 1 ? 31 : 7) + 3))
                quirks_[setpos_first_period] = true;
            // Within the day it walks BYHOUR, BYMINUTE and BYSECOND in the order written, from the first entry as
            // if DTSTART stood there, and steps on to the next day (or hour, or minute) at the list's end: the
            // first day loses the first entry when DTSTART's own value is not it, and the times written before
            // smaller ones (3.3.10 makes each list a set).
            if (sub_daily) {
                const LocalDateTime own = s.form == utc ? LocalZone::utc().to_local(instant(clock, start)) : start;
                for (const auto& [part, value] : {std::pair{";BYHOUR=", own.hour}, std::pair{";BYMINUTE=", own.minute},
                                                  std::pair{";BYSECOND=", own.second}}) {
                    const std::size_t at = rule.find(part);
                    if (at == std::string::npos) continue;
                    const char* p = rule.c_str() + at + std::strlen(part);
                    for (long last = -1;;) {
                        char* end = nullptr;
                        const long v = std::strtol(p, &end, 10);
                        if (end == p) break;
                        if (v < last || (last < 0 && v != static_cast<long>(value))) libical_quirks_[libical_unordered] = true;
                        last = v;
                        if (*end != ',') break;
                        p = end + 1;
                    }
                }
            }
            // It keeps a yearly rule's BYMONTHDAY to DTSTART's month when no BYMONTH is given; the table of 3.3.10
            // makes BYMONTHDAY expand a yearly rule, and nothing in such a rule limits its months.
            if (freq == 0 && has("BYMONTHDAY") && !has(";BYMONTH=")) libical_quirks_[libical_year_month_days] = true;
            // It counts a weekly rule's weeks from where it moved DTSTART to (3.3.10: from the week of WKST that
            // holds DTSTART; WKST "is significant when a WEEKLY RRULE has an interval greater than 1").
            if (freq == 2) {
                // A UTC start's rule runs on its UTC date.
                const std::int64_t start_day = s.form == utc ? day_of(LocalZone::utc().to_local(instant(clock, start))) : day_of(start);
                if (libical_moves_weeks(rule, start_day)) libical_quirks_[libical_week_phase] = true;
            }
            // It steps a rule within the day in exact hours across a change of the clock; the RFC's rules are of
            // the local time (3.3.10), as the Python reference and the reader step them.
            if (sub_daily && (offset(clock, instant(clock, start)) != offset(clock, now_) || (cz && *cz->daylight_rule && back > 150)))
                libical_quirks_[libical_exact_steps] = true;
        }

        // Excluded and added instances, at the start's time on days around today or at other times.
        auto near = [&](bool at_start) {
            const std::int64_t day = today + pick(-1, 1);
            if (at_start) return civil(day, start.hour, start.minute, start.second);
            auto [hh, mm] = some_time();
            return civil(day, hh, mm);
        };
        if (recurring && chance(30)) {
            std::vector<LocalDateTime> ex;
            for (int i = pick(1, 3); i > 0; --i) ex.push_back(near(true));
            lines += values("EXDATE", s, ex);
            const std::int64_t at_start = offset(clock, instant(clock, start));
            // x_wr_timezone gives a floating EXDATE the X-WR-TIMEZONE's local mean time, and the instance that many
            // minutes off it goes.
            if (sub_daily && s.form == floating && xwr_) quirks_[mean_time_exdate] = true;
            // Within the day, or a day's several hours listed by BYHOUR: an instance an hour off the excluded one.
            if ((sub_daily || !one_a_day) && zoned(s) && (at_start != offset(clock, now_ - kDay) || at_start != offset(clock, now_ + kDay)))
                quirks_[until_offset] = true;
        }
        const bool added = chance(20);
        if (added) {
            if (zoned(s)) quirks_[until_offset] = true;
            std::vector<LocalDateTime> add;
            for (int i = pick(1, 3); i > 0; --i) add.push_back(near(chance(30)));
            if (s.form != date && s.form != floating && chance(30)) {
                // Periods with their own ends (the Python reference cannot read them: libical's only).
                std::string line = timed("RDATE", s, add[0]);
                line.insert(line.find(s.form == utc ? ':' : ';'), ";VALUE=PERIOD");
                line.pop_back();
                for (std::size_t i = 0; i < add.size(); ++i) {
                    std::string one = timed("X", s, add[i]);
                    const std::string at = one.substr(one.rfind(':') + 1, one.size() - one.rfind(':') - 2);
                    if (i) line += "," + at;
                    const std::int64_t local = day_of(add[i]) * kDay + add[i].hour * 3600 + add[i].minute * 60 + pick(1, 8) * 900;
                    std::string end = timed("X", s, civil(local / kDay, static_cast<unsigned>(local % kDay / 3600),
                                                          static_cast<unsigned>(local % 3600 / 60)));
                    std::string length = fmt::format("PT{}M", pick(1, 8) * 15);
                    // RFC 5545's literals are read in any case (RFC 5234 2.3); libical drops such an RDATE whole.
                    if (chance(20)) {
                        for (char& ch : length)
                            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
                        libical_quirks_[libical_lower_duration] = true;
                    }
                    line += "/" + (chance(50) ? end.substr(end.rfind(':') + 1, end.size() - end.rfind(':') - 2) : length);
                }
                lines += line + "\n";
            } else {
                lines += values("RDATE", s, add);
            }
        }
        std::string ev = "BEGIN:VEVENT\n" + lines + "END:VEVENT\n";

        // An override: an instance moved, cancelled, or moved with all later ones.
        if (recurring && !sub_daily && one_a_day && s.form != date && chance(30)) {
            const LocalDateTime was = near(true);
            std::string o = "BEGIN:VEVENT\n" + fmt::format("UID:e{}-{}@example.com\n", j, lines.substr(lines.find('-') + 1, lines.find('@') - lines.find('-') - 1));
            std::string rid = timed("RECURRENCE-ID", s, was);
            bool whole_days = false;
            if (chance(15)) {
                rid.insert(rid.find(rid.find(';') < rid.find(':') ? ';' : ':'), ";RANGE=THISANDFUTURE");
                quirks_[this_and_future] = true;
                // Moved by whole days (Friday to Monday), across a change of the clock now and then.
                whole_days = chance(50);
            } else if ((s.form == database || s.form == other_database || s.form == feed_zone) && chance(15)) {
                // Named by its date alone: the instance of that day, whatever its time.
                rid = fmt::format("RECURRENCE-ID;VALUE=DATE:{}\n", date_of(day_of(was)));
            }
            o += rid;
            const std::int64_t moved_day = day_of(was) + (whole_days ? pick(1, 3) : chance(50) ? 0 : pick(-1, 1));
            auto [mh, mm] = some_time();
            const LocalDateTime to = whole_days ? civil(moved_day, was.hour, was.minute) : civil(moved_day, mh, mm);
            o += timed("DTSTART", s, to);
            if (chance(60)) o += fmt::format("DURATION:PT{}M\n", pick(1, 8) * 15);
            // A moved instance's length, its own or the series', is added on the wall clock as the series' is.
            if (s.form == floating) {
                const std::int64_t at = instant(clock, to);
                for (const std::int64_t t : {now_, at})
                    if (offset(clock, t - kDay) != offset(clock, t + kDay)) quirks_[wall_length] = true;
            }
            o += "SUMMARY:Перенесено\n";
            if (chance(20)) o += "STATUS:CANCELLED\n";
            o += "END:VEVENT\n";
            ev = chance(30) ? o + ev : ev + o;
            if (added) quirks_[keyed_by_date] = true;
            libical_ = false;
        }
        // Names, parameters and enumerated values in lower or mixed case (RFC 5545 3.1); texts, zone names and
        // times as they are.
        if (chance(25)) {
            ev = recased(ev, chance(50));
            if (!s.tzid.empty()) quirks_[recased_zone] = true;
        }
        if (small_hours_ && (changes_back(cz) || changes_back(&machine_) || changes_back(xwr_) || changes_back(s.zone)))
            quirks_[repeated_hour] = true;
        // libical reads a local time the spring change skips with the offset after the change (an hour before
        // where RFC 5545 3.3.5 and the Python reference place it).
        if (small_hours_ && (changes_forward(cz) || changes_forward(&machine_) || changes_forward(xwr_) || changes_forward(s.zone)))
            skipped_ = true;
        // python3-icalendar adds a DURATION's days to a zoned time without moving it to the offset then in
        // force, so an end across a change reads an hour off; RFC 5545 3.3.6 counts days on the wall clock.
        // A week's DURATION under way today began up to a week before the clock and ends up to a week after it:
        // a change anywhere in those weeks.
        if (nominal_ && (changes_within(cz, 8 * kDay, 8 * kDay) || changes_within(&machine_, 8 * kDay, 8 * kDay)))
            quirks_[nominal_length] = true;
        nominal_ = false;
        return ev;
    }

    std::string recase(std::string_view s, bool mixed) {
        std::string out(s);
        for (char& ch : out) {
            const bool lower = !mixed || chance(50);
            if (lower && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    std::string recased(const std::string& ev, bool mixed) {
        std::string out;
        std::size_t at = 0;
        while (at < ev.size()) {
            const std::size_t lf = ev.find('\n', at);
            std::string line = ev.substr(at, lf - at);
            at = lf + 1;
            const std::size_t colon = line.find(':');
            std::string head = line.substr(0, colon), value = line.substr(colon + 1);
            std::string name = head.substr(0, head.find(';'));
            std::string params = head.size() > name.size() ? head.substr(name.size()) : "";
            const std::string upper_name = name;
            name = recase(name, mixed);
            // Parameter names, and the values VALUE and RANGE take; a TZID keeps its zone's name.
            std::string p;
            for (std::size_t i = 0; i < params.size();) {
                const std::size_t next = params.find(';', i + 1);
                std::string one = params.substr(i, next - i);
                const std::size_t eq = one.find('=');
                const std::string key = one.substr(0, eq);
                const bool enumerated = key == ";VALUE" || key == ";RANGE";
                p += recase(key, mixed) + (enumerated ? recase(one.substr(eq), mixed) : one.substr(eq));
                i = next == std::string::npos ? params.size() : next;
            }
            if (upper_name == "RRULE") {
                std::string v;
                for (std::size_t i = 0; i <= value.size();) {
                    std::size_t next = value.find(';', i);
                    if (next == std::string::npos) next = value.size();
                    std::string part = value.substr(i, next - i);
                    const std::size_t eq = part.find('=');
                    const bool until = part.substr(0, eq) == "UNTIL";
                    v += (i ? ";" : "") + recase(part.substr(0, eq), mixed) + (until ? part.substr(eq) : recase(part.substr(eq), mixed));
                    i = next + 1;
                }
                value = v;
            } else if (upper_name == "STATUS" || upper_name == "BEGIN" || upper_name == "END") {
                value = recase(value, mixed);
            }
            out += name + p + ":" + value + "\n";
        }
        return out;
    }

    const ZoneInfo& machine_;
    bool nominal_ = false;
    bool skipped_ = false;
    bool libical_ = true;
    std::array<bool, kLibicalQuirks> libical_quirks_{};
    const ZoneInfo* xwr_ = nullptr;  // of the calendar being written
    bool any_xwr_ = false;
    std::vector<Calendar> cals_;
    std::size_t cal_ = 0;
    std::string shared_tzid_;
    std::int64_t now_;
    std::mt19937_64 rng_;
    bool small_hours_ = false;
    std::array<bool, kQuirks> quirks_{};
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

}  // namespace

TEST(IcsReference, GeneratedFeedsOverTheWholeSpaceReadAsTheLibraryReadsThem) {
    const std::uint64_t seed = env_number("KV_ICAL_SWEEP_SEED", 20240331);
    const std::size_t cases = env_number("KV_ICAL_SWEEP_CASES", 2000);
    std::mt19937_64 rng(seed);

    // The clocks: every hour of both change days, ordinary days and month ends.
    const auto t_begin = std::chrono::steady_clock::now();
    std::map<const ZoneInfo*, std::vector<Case>> corpus;
    for (std::size_t i = 0; i < cases; ++i) {
        const ZoneInfo& z = kZones[i % std::size(kZones)];
        const LocalZone zone = *LocalZone::named(z.name);
        LocalDateTime clock;
        const int kind = static_cast<int>(rng() % 10);
        static const LocalDateTime kMonthEnds[] = {{2024, 1, 31}, {2024, 2, 29}, {2024, 4, 30}, {2024, 6, 30},
                                                   {2024, 12, 31}, {2025, 2, 28}};
        if (*z.daylight_rule && kind < 6) {
            clock = z.changes[rng() % 2];
            clock.hour = static_cast<unsigned>(rng() % 24);
        } else if (kind < 8) {
            clock = kMonthEnds[rng() % 6];
            clock.hour = static_cast<unsigned>(rng() % 24);
        } else {
            clock = civil(days_from_civil(2024, 1, 1) + static_cast<std::int64_t>(rng() % 366), static_cast<unsigned>(rng() % 24));
        }
        clock.minute = static_cast<unsigned>(rng() % 4 * 15 + (rng() % 3 == 0 ? rng() % 15 : 0));
        const std::int64_t now = instant(zone, clock);
        FeedMaker maker(z, now, rng());
        Case c = maker.make(i % 200 == 117, i % 16 == 3);
        c.name = fmt::format("#{} {} {} (local {}, {})", i, z.name, now, wall(zone.to_local(now)), utc_of(now));
        corpus[&z].push_back(std::move(c));
    }

    // KV_ICAL_SWEEP_DUMP=folder writes every case's feed there, as NAME<TAB>FILE<TAB>NOW rows of a manifest.
    if (const char* dump = std::getenv("KV_ICAL_SWEEP_DUMP"); dump && *dump) {
        std::filesystem::create_directories(dump);
        for (const auto& [z, feeds] : corpus) {
            std::string manifest;
            for (std::size_t i = 0; i < feeds.size(); ++i) {
                const auto file = std::filesystem::path(dump) / fmt::format("{}-{}.ics", z - kZones, i);
                kv::testing::spit(file, feeds[i].text);
                manifest += fmt::format("{}\t{}\t{}\n", feeds[i].name, file.string(), feeds[i].now);
            }
            kv::testing::spit(std::filesystem::path(dump) / fmt::format("manifest-{}", z - kZones), manifest);
        }
    }
    std::array<std::size_t, kQuirks> quirk_cases{};
    std::size_t lines = 0, compared = 0, unreadable = 0, differing = 0;
    std::string first;
    double reference_seconds = 0, our_seconds = 0;
    // One run of the reference per zone, the runs side by side.
    using Answer = std::expected<std::map<std::string, std::vector<std::string>>, std::string>;
    std::map<const ZoneInfo*, std::future<Answer>> answers, libical;
    const auto t0 = std::chrono::steady_clock::now();
    const double making_seconds = std::chrono::duration<double>(t0 - t_begin).count();
    for (const auto& [z, feeds] : corpus) {
        std::vector<kv::testing::ReferenceFeed> batch, libical_batch;
        for (const Case& c : feeds) {
            batch.push_back({c.name, c.text, c.now});
            if (c.libical) libical_batch.push_back({c.name, c.text, c.now});
        }
        answers[z] = std::async(std::launch::async, [name = std::string(z->name), batch = std::move(batch)] {
            return kv::testing::reference_today(name, batch, true);
        });
        libical[z] = std::async(std::launch::async, [name = std::string(z->name), batch = std::move(libical_batch)] {
            return kv::testing::libical_today(name, batch);
        });
    }
    for (auto& [z, answer] : answers) answer.wait();
    for (auto& [z, answer] : libical) answer.wait();
    reference_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::array<std::size_t, kLibicalQuirks> libical_quirk_cases{};
    std::size_t libical_compared = 0, libical_unreadable = 0, libical_differing = 0;
    std::string libical_first;
    for (const auto& [z, feeds] : corpus) {
        auto theirs = answers[z].get();
        ASSERT_TRUE(theirs) << theirs.error();
        auto second = libical[z].get();
        ASSERT_TRUE(second) << second.error();
        const LocalZone zone = *LocalZone::named(z->name);
        for (const Case& c : feeds) {
            const auto ours = events_today(parse_ics(c.text, c.now, zone), c.now, zone);
            if (c.libical) {
                auto found = second->find(c.name);
                if (found == second->end()) {
                    ++libical_unreadable;
                } else if (++libical_compared; found->second != ours) {
                    bool explained = false;
                    for (int q = 0; q < kLibicalQuirks; ++q)
                        if (c.libical_quirks[static_cast<std::size_t>(q)])
                            ++libical_quirk_cases[static_cast<std::size_t>(q)], explained = true;
                    if (!explained) {
                        std::string a, b;
                        for (const auto& l : ours) a += "  " + l + "\n";
                        for (const auto& l : found->second) b += "  " + l + "\n";
                        if (libical_differing++ == 0)
                            libical_first = fmt::format("seed {}, case {} differs\nours:\n{}libical's:\n{}feed:\n{}", seed,
                                                        c.name, a, b, c.text);
                        if (std::getenv("KV_ICAL_SWEEP_LIST"))
                            std::printf("libical differs: %s\nours:\n%slibical's:\n%s", c.name.c_str(), a.c_str(), b.c_str());
                    }
                }
            }
            // A rule the library refuses (dateutil raises on BY values its INTERVAL never reaches) has nothing to
            // compare with.
            auto found = theirs->find(c.name);
            if (found == theirs->end()) {
                ++unreadable;
                continue;
            }
            const auto& expected = found->second;
            const auto t1 = std::chrono::steady_clock::now();
            (void)events_today(parse_ics(c.text, c.now, zone), c.now, zone);
            our_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
            ++compared;
            lines += expected.size();
            if (ours == expected) continue;
            bool explained = false;
            for (int q = 0; q < kQuirks; ++q)
                if (c.quirks[static_cast<std::size_t>(q)]) ++quirk_cases[static_cast<std::size_t>(q)], explained = true;
            if (explained) continue;
            std::string a, b;
            for (const auto& l : ours) a += "  " + l + "\n";
            for (const auto& l : expected) b += "  " + l + "\n";
            if (differing++ == 0)
                first = fmt::format("seed {}, case {} differs\nours:\n{}the reference's:\n{}feed:\n{}", seed, c.name, a, b, c.text);
            if (std::getenv("KV_ICAL_SWEEP_LIST")) std::printf("differs: %s\nours:\n%sthe reference's:\n%s", c.name.c_str(), a.c_str(), b.c_str());
        }
    }
    // The fetch road reads the body as parse_ics reads the text: every feed with a line folded inside a letter's
    // bytes, and every tenth other, served and fetched (on the machine's clock and zone, both roads alike).
    std::vector<const Case*> served;
    std::size_t seen = 0;
    for (const auto& [z, feeds] : corpus)
        for (const Case& c : feeds) {
            bool split = false;
            for (std::size_t at = c.text.find("\r\n"); at != std::string::npos && !split; at = c.text.find("\r\n", at + 1))
                split = at + 3 < c.text.size() && (c.text[at + 2] == ' ' || c.text[at + 2] == '\t') &&
                        (static_cast<unsigned char>(c.text[at + 3]) & 0xC0) == 0x80;
            if (split || seen++ % 10 == 0) served.push_back(&c);
        }
    kv::testing::FakeHttpServer server;
    server.set_handler([&](const kv::testing::RecordedRequest& r) -> kv::testing::FakeResponse {
        const std::size_t i = std::strtoull(r.path.c_str() + 1, nullptr, 10);
        return {200, {{"Content-Type", "text/calendar; charset=utf-8"}}, i < served.size() ? served[i]->text : ""};
    });
    std::size_t fetched = 0;
    for (std::size_t i = 0; i < served.size(); ++i) {
        const Case& c = *served[i];
        FetchOptions options;
        options.now = c.now;
        auto read = block_on(fetch_ics_read(server.url(fmt::format("/{}", i)), options));
        ASSERT_TRUE(read) << c.name << ": " << read.error();
        const IcsRead direct = read_ics(c.text, c.now, LocalZone::machine());
        ASSERT_EQ(read->events, direct.events) << "the fetch road reads otherwise: " << c.name << "\nfeed:\n" << c.text;
        for (const IcsEvent& e : read->events) ASSERT_TRUE(text::is_valid_utf8(e.summary)) << c.name;
        ++fetched;
    }
    std::printf("fetch road: %zu feeds fetched as read\n", fetched);

    std::string quirks;
    for (int q = 0; q < kQuirks; ++q) quirks += fmt::format("; {}: {}", kQuirkNames[q], quirk_cases[static_cast<std::size_t>(q)]);
    std::printf("seed %llu: %zu cases compared (%zu the library cannot read), %zu lines of the reference%s; "
                "reference %.1f s, ours %.3f s\n",
                static_cast<unsigned long long>(seed), compared, unreadable, lines, quirks.c_str(), reference_seconds,
                our_seconds);
    std::string libical_quirks;
    for (int q = 0; q < kLibicalQuirks; ++q)
        libical_quirks += fmt::format("; {}: {}", kLibicalQuirkNames[q], libical_quirk_cases[static_cast<std::size_t>(q)]);
    std::printf("libical: %zu cases compared (%zu it cannot read)%s; corpus made in %.1f s, compared in %.1f s\n",
                libical_compared, libical_unreadable, libical_quirks.c_str(), making_seconds,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - reference_seconds);
    EXPECT_EQ(differing, 0u) << "the first of them: " << first;
    EXPECT_EQ(libical_differing, 0u) << "the first of them: " << libical_first;
    EXPECT_GT(libical_compared, cases * 3 / 10);
    // The corpus lands on today often enough to mean something.
    EXPECT_GT(lines, cases / 2);
}
