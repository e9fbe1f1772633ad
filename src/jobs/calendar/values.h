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
#include "jobs/calendar.h"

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
inline std::optional<std::int64_t> read_signed(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !all_digits(s)) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

inline std::optional<std::uint64_t> read_unsigned(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || !all_digits(s)) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// The text with its ASCII letters raised: names, parameters and enumerated values are read in any case (RFC
// 5545 3.1), texts keep theirs.
inline std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}


inline std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// 0 for Monday to 6 for Sunday; day 0 was a Thursday.
inline unsigned weekday_of_day(std::int64_t dn) { return static_cast<unsigned>((dn % 7 + 7 + 3) % 7); }

inline unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// The day of the month of its n-th given weekday, counted from the end when n is negative; 0 when there is none.
inline unsigned nth_weekday(std::int64_t y, unsigned m, int n, unsigned wd) {
    const unsigned len = days_in_month(y, m);
    if (n == 0 || n > 5 || n < -5) return 0;
    if (n > 0) {
        const unsigned first = weekday_of_day(days_from_civil(y, m, 1));
        const unsigned day = 1 + (wd + 7 - first) % 7 + 7 * static_cast<unsigned>(n - 1);
        return day <= len ? day : 0;
    }
    const unsigned last = weekday_of_day(days_from_civil(y, m, len));
    const unsigned back = (last + 7 - wd) % 7 + 7 * static_cast<unsigned>(-n - 1);
    return back < len ? len - back : 0;
}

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
inline std::optional<Wall> read_wall(std::string_view raw) {
    std::string trimmed = text::trim(raw);
    std::string_view s = trimmed;
    Wall w;
    if (s.size() == 8) {
        if (!all_digits(s)) return std::nullopt;
        w.date = true;
    } else {
        w.utc = !s.empty() && s.back() == 'Z';
        while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
        if (s.size() != 15 || s[8] != 'T' || !all_digits(s.substr(0, 8)) || !all_digits(s.substr(9))) return std::nullopt;
        w.local.hour = number(s.substr(9, 2));
        w.local.minute = number(s.substr(11, 2));
        w.local.second = number(s.substr(13, 2));
    }
    w.local.year = static_cast<int>(number(s.substr(0, 4)));
    w.local.month = number(s.substr(4, 2));
    w.local.day = number(s.substr(6, 2));
    if (w.local.month < 1 || w.local.month > 12 || w.local.day < 1 ||
        w.local.day > days_in_month(w.local.year, w.local.month) || w.local.hour > 23 || w.local.minute > 59 ||
        w.local.second > 59)
        return std::nullopt;
    return w;
}

// The parts of a content line: its name (cut at the first ";"), its parameters and its value, which begins after
// the first colon outside double quotes (a quoted zone name may hold one).
struct ContentLine {
    std::string_view name, params, value;
};

inline std::optional<ContentLine> split_line(std::string_view l) {
    bool quoted = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (l[i] == '"') quoted = !quoted;
        else if (l[i] == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view head = l.substr(0, colon);
    std::size_t semicolon = head.find(';');
    ContentLine out{head.substr(0, semicolon), {}, l.substr(colon + 1)};
    if (semicolon != std::string_view::npos) out.params = head.substr(semicolon + 1);
    return out;
}

// One parameter's value (its name in any ASCII case), without surrounding quotes.
inline std::string parameter(std::string_view params, std::string_view key) {
    while (!params.empty()) {
        bool quoted = false;
        std::size_t end = 0;
        while (end < params.size() && (quoted || params[end] != ';')) {
            if (params[end] == '"') quoted = !quoted;
            ++end;
        }
        std::string_view piece = params.substr(0, end);
        if (std::size_t eq = piece.find('='); eq != std::string_view::npos && text::ascii_iequals(piece.substr(0, eq), key)) {
            std::string_view v = piece.substr(eq + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return std::string(v);
        }
        params.remove_prefix(std::min(end + 1, params.size()));
    }
    return {};
}

// A DURATION value ("PT1H30M", "P1D", "-P1W", "P1DT12H"): its days and weeks are nominal, days of the wall
// clock, its hours, minutes and seconds exact (RFC 5545 3.3.6).
struct Duration {
    std::int64_t days = 0, seconds = 0;
};

inline std::optional<Duration> read_duration(std::string_view s) {
    // Its letters in any case, as every literal of RFC 5545 is read ("pt1h").
    std::string trimmed = ascii_upper(text::trim(s));
    s = trimmed;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s[0] != 'P') return std::nullopt;
    s.remove_prefix(1);
    Duration total;
    bool in_time = false, any = false;
    while (!s.empty()) {
        if (s[0] == 'T') {
            if (in_time) return std::nullopt;
            in_time = true;
            s.remove_prefix(1);
            continue;
        }
        std::size_t digits = 0;
        while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
        if (digits == 0 || digits > 9 || digits == s.size()) return std::nullopt;
        const std::int64_t n = number(s.substr(0, digits));
        const char unit = s[digits];
        if (!in_time && unit == 'W') total.days += 7 * n;
        else if (!in_time && unit == 'D') total.days += n;
        else if (in_time && unit == 'H') total.seconds += 3600 * n;
        else if (in_time && unit == 'M') total.seconds += 60 * n;
        else if (in_time && unit == 'S') total.seconds += n;
        else return std::nullopt;
        any = true;
        s.remove_prefix(digits + 1);
    }
    if (!any) return std::nullopt;
    if (negative) total = {-total.days, -total.seconds};
    return total;
}

// "+0100", "-0530", "+013000": seconds east of UTC.
inline std::optional<std::int64_t> read_offset(std::string_view raw) {
    std::string trimmed = text::trim(raw);
    std::string_view s = trimmed;
    if (s.size() != 5 && s.size() != 7) return std::nullopt;
    if ((s[0] != '+' && s[0] != '-') || !all_digits(s.substr(1))) return std::nullopt;
    std::int64_t seconds = number(s.substr(1, 2)) * 3600 + number(s.substr(3, 2)) * 60;
    if (s.size() == 7) seconds += number(s.substr(5, 2));
    if (seconds >= kDay) return std::nullopt;
    return s[0] == '-' ? -seconds : seconds;
}

// One weekday item with its ordinal ("2TU", "-1FR", "WE": ordinal 0).
struct DayItem {
    int ordinal = 0;
    unsigned weekday = 0;
};

inline std::optional<DayItem> read_day_item(std::string_view item) {
    auto wd = byday_weekday(item);
    if (!wd) return std::nullopt;
    std::string trimmed = text::trim(item);
    std::string_view digits = std::string_view(trimmed).substr(0, trimmed.size() - 2);
    DayItem out{0, *wd};
    if (auto n = read_signed(digits); n && *n >= -53 && *n <= 53) out.ordinal = static_cast<int>(*n);
    return out;
}

// A title as one line of text: line breaks and tabs (CR, LF, VT, FF, NEL and the Unicode line and paragraph
// separators) read as a space, every other control character (C0, DEL, C1) dropped, white space at both ends
// trimmed. A feed's publisher would otherwise start a line of its own in today's lines and in a prompt, or
// send the terminal escapes of a screen. The text is valid UTF-8.
inline std::string title_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            out.push_back(' ');
        } else if (c < 0x20 || c == 0x7F) {
            continue;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            if (static_cast<unsigned char>(s[i + 1]) == 0x85) out.push_back(' ');
            ++i;
        } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
            out.push_back(' ');
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return text::trim(out);
}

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
