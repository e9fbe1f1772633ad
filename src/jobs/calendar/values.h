#pragma once
// Content lines and their values (RFC 5545 3.1 to 3.3): numbers, texts with escapes, dates and date-times as
// written (before a zone places them), a line's name, parameters and value, DURATION, UTC offsets, weekday items
// and lists; and the civil arithmetic of days, months and weekdays they are read with.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/civil_date.h"
#include "base/local_time.h"
#include "base/text.h"
#include "jobs/calendar/calendar.h"

namespace kv::jobs::ical {

constexpr std::int64_t kDay = 86400;

inline bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline unsigned number(std::string_view digits) {
    unsigned n = 0;
    for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
    return n;
}

// A decimal with an optional sign; none when it does not fit or holds anything else.
std::optional<std::int64_t> read_signed(std::string_view s);

std::optional<std::uint64_t> read_unsigned(std::string_view s);

// The text with its ASCII letters raised: names, parameters and enumerated values are read in any case (RFC
// 5545 3.1), texts keep theirs.
std::string ascii_upper(std::string_view s);


inline std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// 0 for Monday to 6 for Sunday; day 0 was a Thursday.
inline unsigned weekday_of_day(std::int64_t dn) { return static_cast<unsigned>((dn % 7 + 7 + 3) % 7); }

inline unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// The day of the month of its n-th given weekday, counted from the end when n is negative; 0 when there is none.
unsigned nth_weekday(std::int64_t y, unsigned m, int n, unsigned wd);

// A date or date-time as the feed writes it, before it is placed in a zone.
struct Wall {
    LocalDateTime local;
    bool date = false;
    bool utc = false;
    std::string tzid;  // the TZID parameter; empty for a floating or UTC value
};

inline std::int64_t day_number(const LocalDateTime& t) { return days_from_civil(t.year, t.month, t.day); }
inline std::int64_t time_of_day(const LocalDateTime& t) { return t.hour * 3600 + t.minute * 60 + t.second; }

// YYYYMMDD or YYYYMMDDTHHMMSS with optional final Zs, white space around ignored; a date that does not exist, or a
// time past 23:59:59, gives none.
std::optional<Wall> read_wall(std::string_view raw);

// The parts of a content line: its name (cut at the first ";"), its parameters and its value, which begins after
// the first colon outside double quotes (a quoted zone name may hold one) and outside an unquoted TZID (which
// runs to the next ";" or the line's last colon).
struct ContentLine {
    std::string_view name, params, value;
};

std::optional<ContentLine> split_line(std::string_view l);

// One parameter's value (its name in any ASCII case), without surrounding quotes.
std::string parameter(std::string_view params, std::string_view key);

// A DURATION value ("PT1H30M", "P1D", "-P1W", "P1DT12H"): its days and weeks are nominal, days of the wall
// clock, its hours, minutes and seconds exact (RFC 5545 3.3.6).
struct Duration {
    std::int64_t days = 0, seconds = 0;
};

std::optional<Duration> read_duration(std::string_view s);

// "+0100", "-0530", "+013000": seconds east of UTC.
std::optional<std::int64_t> read_offset(std::string_view raw);

// One weekday item with its ordinal ("2TU", "-1FR", "WE": ordinal 0).
struct DayItem {
    int ordinal = 0;
    unsigned weekday = 0;
};

std::optional<DayItem> read_day_item(std::string_view item);

// A TEXT value's escapes read (RFC 5545 3.3.11), left to right, each once: \n and \N a space, \, \; and \\ their
// character; nothing trimmed.
std::string text_unescape(std::string_view text);

// A title as one line of text: line breaks and tabs (CR, LF, VT, FF, NEL and the Unicode line and paragraph
// separators) read as a space, every other control character (C0, DEL, C1) dropped, white space at both ends
// trimmed. A feed's publisher would otherwise start a line of its own in today's lines and in a prompt, or
// send the terminal escapes of a screen. The text is valid UTF-8.
std::string title_text(std::string_view s);

template <class F>
inline void each_item(std::string_view list, F&& f) {
    while (true) {
        std::size_t comma = list.find(',');
        f(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace kv::jobs::ical
