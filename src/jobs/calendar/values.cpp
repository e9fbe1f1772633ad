#include "jobs/calendar/values.h"

namespace kv::jobs::ical {

std::optional<std::int64_t> read_signed(std::string_view s) {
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

std::optional<std::uint64_t> read_unsigned(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || !all_digits(s)) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

unsigned nth_weekday(std::int64_t y, unsigned m, int n, unsigned wd) {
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

std::optional<Wall> read_wall(std::string_view raw) {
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

std::optional<ContentLine> split_line(std::string_view l) {
    bool quoted = false;
    std::size_t colon = std::string_view::npos, param = std::string_view::npos;  // where the parameter begins
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (l[i] == '"') {
            quoted = !quoted;
        } else if (quoted) {
            continue;
        } else if (l[i] == ';') {
            param = i + 1;
        } else if (l[i] == ':') {
            // An unquoted TZID with a colon in it, as Outlook writes "TZID=tzone://Microsoft/Custom": its value
            // runs to the next ";" or to the line's last colon, as libical reads it (a first colon there would
            // leave a value that is no time, and the event without its start).
            if (param != std::string_view::npos && text::ascii_iequals(l.substr(param, 5), "TZID=") &&
                l.substr(param + 5, 1) != "\"") {
                const std::size_t last = l.rfind(':'), next = l.find(';', i);
                if (last > i && next < last) {
                    i = next - 1;
                    continue;
                }
                colon = last;
                break;
            }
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

std::string parameter(std::string_view params, std::string_view key) {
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

std::optional<Duration> read_duration(std::string_view s) {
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

std::optional<std::int64_t> read_offset(std::string_view raw) {
    std::string trimmed = text::trim(raw);
    std::string_view s = trimmed;
    if (s.size() != 5 && s.size() != 7) return std::nullopt;
    if ((s[0] != '+' && s[0] != '-') || !all_digits(s.substr(1))) return std::nullopt;
    std::int64_t seconds = number(s.substr(1, 2)) * 3600 + number(s.substr(3, 2)) * 60;
    if (s.size() == 7) seconds += number(s.substr(5, 2));
    if (seconds >= kDay) return std::nullopt;
    return s[0] == '-' ? -seconds : seconds;
}

std::optional<DayItem> read_day_item(std::string_view item) {
    auto wd = byday_weekday(item);
    if (!wd) return std::nullopt;
    std::string trimmed = text::trim(item);
    std::string_view digits = std::string_view(trimmed).substr(0, trimmed.size() - 2);
    DayItem out{0, *wd};
    if (auto n = read_signed(digits); n && *n >= -53 && *n <= 53) out.ordinal = static_cast<int>(*n);
    return out;
}

std::string text_unescape(std::string_view text) {
    // "\\n" is a backslash and an n, never a line break.
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (text[i] != '\\' || (next != 'n' && next != 'N' && next != ',' && next != ';' && next != '\\')) {
            s.push_back(text[i]);
            continue;
        }
        s.push_back(next == 'n' || next == 'N' ? ' ' : next);
        ++i;
    }
    return s;
}

std::string title_text(std::string_view s) {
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

}  // namespace kv::jobs::ical

namespace kv::jobs {

using namespace ical;

std::optional<IcsTime> parse_ics_datetime(std::string_view raw, const LocalZone& zone) {
    std::string trimmed = text::trim(raw);
    std::string_view s = trimmed;
    if (s.size() == 8) {
        if (!all_digits(s)) return std::nullopt;
        LocalDateTime midnight{static_cast<int>(number(s.substr(0, 4))), number(s.substr(4, 2)), number(s.substr(6, 2))};
        auto at = zone.unique_instant(midnight);
        if (!at) return std::nullopt;
        return IcsTime{*at, true};
    }
    bool utc = !s.empty() && s.back() == 'Z';
    while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
    if (s.size() != 15 || s[8] != 'T' || !all_digits(s.substr(0, 8)) || !all_digits(s.substr(9))) return std::nullopt;
    LocalDateTime t{static_cast<int>(number(s.substr(0, 4))), number(s.substr(4, 2)), number(s.substr(6, 2)),
                    number(s.substr(9, 2)), number(s.substr(11, 2)), number(s.substr(13, 2))};
    auto at = utc ? LocalZone::utc().unique_instant(t) : zone.unique_instant(t);
    if (!at) return std::nullopt;
    return IcsTime{*at, false};
}

std::string ics_unescape(std::string_view text) { return text::trim(text_unescape(text)); }

std::optional<std::string> rrule_param(std::string_view rule, std::string_view key) {
    while (true) {
        std::size_t semicolon = rule.find(';');
        std::string_view piece = rule.substr(0, semicolon);
        if (std::size_t eq = piece.find('='); eq != std::string_view::npos && text::ascii_iequals(piece.substr(0, eq), key))
            return std::string(piece.substr(eq + 1));
        if (semicolon == std::string_view::npos) return std::nullopt;
        rule.remove_prefix(semicolon + 1);
    }
}

std::optional<unsigned> byday_weekday(std::string_view item) {
    std::string trimmed = ascii_upper(text::trim(item));
    std::string_view s = trimmed;
    while (!s.empty() && ((s[0] >= '0' && s[0] <= '9') || s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    static constexpr std::array<std::string_view, 7> kDays{"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    for (unsigned d = 0; d < kDays.size(); ++d)
        if (s == kDays[d]) return d;
    return std::nullopt;
}

}  // namespace kv::jobs
