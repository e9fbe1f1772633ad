#include "jobs/calendar/values.h"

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

std::string ics_unescape(std::string_view text) {
    // Left to right, each escape once: "\\n" is a backslash and an n, never a line break (RFC 5545 3.3.11).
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
    return text::trim(s);
}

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
