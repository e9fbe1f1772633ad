#include "jobs/calendar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "base/civil_date.h"
#include "base/text.h"
#include "settings/http_client.h"
#include "settings/http_status.h"

namespace kv::jobs {

namespace {

constexpr std::int64_t kDay = 86400;

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

unsigned number(std::string_view digits) {
    unsigned n = 0;
    for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
    return n;
}

// A decimal with an optional sign; none when it does not fit or holds anything else.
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

// Every `from` (two characters) replaced by `to`, left to right, into a new text: one pass, never a replace in
// place, which moves the whole rest of the text for every hit.
std::string replaced(std::string_view s, std::string_view from, char to) {
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    while (true) {
        std::size_t hit = s.find(from, at);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(at, hit - at));
        out.push_back(to);
        at = hit + from.size();
    }
    out.append(s.substr(at));
    return out;
}

// Beyond this INTERVAL no second period of any frequency falls before year 10000: larger ones count as this.
constexpr std::int64_t kMaxInterval = std::int64_t{1} << 24;
// Bounds on what one feed's zone blocks can make every candidate cost.
constexpr std::size_t kMaxFeedZones = 256;
constexpr std::size_t kMaxObservances = 64;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// 0 for Monday to 6 for Sunday; day 0 was a Thursday.
unsigned weekday_of_day(std::int64_t dn) { return static_cast<unsigned>((dn % 7 + 7 + 3) % 7); }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// The day of the month of its n-th given weekday, counted from the end when n is negative; 0 when there is none.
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

// A date or date-time as the feed writes it, before it is placed in a zone.
struct Wall {
    LocalDateTime local;
    bool date = false;
    bool utc = false;
    std::string tzid;  // the TZID parameter; empty for a floating or UTC value
};

std::int64_t day_number(const LocalDateTime& t) { return days_from_civil(t.year, t.month, t.day); }
std::int64_t time_of_day(const LocalDateTime& t) { return t.hour * 3600 + t.minute * 60 + t.second; }

// YYYYMMDD or YYYYMMDDTHHMMSS with optional final Zs, white space around ignored; a date that does not exist, or a
// time past 23:59:59, gives none.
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

// The parts of a content line: its name (cut at the first ";"), its parameters and its value, which begins after
// the first colon outside double quotes (a quoted zone name may hold one).
struct ContentLine {
    std::string_view name, params, value;
};

std::optional<ContentLine> split_line(std::string_view l) {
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

// A DURATION value ("PT1H30M", "P1D", "-P1W", "P1DT12H") in seconds.
std::optional<std::int64_t> read_duration(std::string_view s) {
    std::string trimmed = text::trim(s);
    s = trimmed;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s[0] != 'P') return std::nullopt;
    s.remove_prefix(1);
    std::int64_t total = 0;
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
        std::int64_t scale = 0;
        if (!in_time && unit == 'W') scale = 7 * kDay;
        else if (!in_time && unit == 'D') scale = kDay;
        else if (in_time && unit == 'H') scale = 3600;
        else if (in_time && unit == 'M') scale = 60;
        else if (in_time && unit == 'S') scale = 1;
        else return std::nullopt;
        total += n * scale;
        any = true;
        s.remove_prefix(digits + 1);
    }
    if (!any) return std::nullopt;
    return negative ? -total : total;
}

// "+0100", "-0530", "+013000": seconds east of UTC.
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

// One weekday item with its ordinal ("2TU", "-1FR", "WE": ordinal 0).
struct DayItem {
    int ordinal = 0;
    unsigned weekday = 0;
};

std::optional<DayItem> read_day_item(std::string_view item) {
    auto wd = byday_weekday(item);
    if (!wd) return std::nullopt;
    std::string trimmed = text::trim(item);
    std::string_view digits = std::string_view(trimmed).substr(0, trimmed.size() - 2);
    DayItem out{0, *wd};
    if (auto n = read_signed(digits); n && *n >= -53 && *n <= 53) out.ordinal = static_cast<int>(*n);
    return out;
}

template <class F>
void each_item(std::string_view list, F&& f) {
    while (true) {
        std::size_t comma = list.find(',');
        f(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// One STANDARD or DAYLIGHT part of a zone block, with its yearly rule read once.
struct Observance {
    LocalDateTime start;
    std::int64_t from = 0, to = 0;
    bool yearly = false;
    unsigned month = 0;
    std::optional<DayItem> day;  // the month's n-th weekday, else the start's day of the month
    std::optional<std::int64_t> until;  // local seconds
};

// A zone as the feed's VTIMEZONE block gives it, for zone names the zone database does not know.
struct FeedZone {
    std::vector<Observance> parts;

    // Local seconds (day number × 86400 + time of day) → the offset in force: the one whose latest onset on the
    // local clock is not after it.
    std::int64_t offset_at(std::int64_t local) const {
        const std::int64_t year = civil_from_days(floor_div(local, kDay)).year;
        std::optional<std::int64_t> best_onset;
        std::int64_t offset = 0, earliest = std::numeric_limits<std::int64_t>::max();
        for (const Observance& o : parts) {
            const std::int64_t first = day_number(o.start) * kDay + time_of_day(o.start);
            if (first < earliest) {
                earliest = first;
                if (!best_onset) offset = o.from;
            }
            auto consider = [&](std::int64_t onset) {
                if (onset <= local && (!best_onset || onset > *best_onset)) {
                    best_onset = onset;
                    offset = o.to;
                }
            };
            if (!o.yearly) {
                consider(first);
                continue;
            }
            for (std::int64_t y = year - 1; y <= year; ++y) {
                if (y < o.start.year) continue;
                unsigned day = o.day ? nth_weekday(y, o.month, o.day->ordinal, o.day->weekday) : o.start.day;
                if (day == 0 || day > days_in_month(y, o.month)) continue;
                const std::int64_t onset = days_from_civil(y, o.month, day) * kDay + time_of_day(o.start);
                if (o.until && onset > *o.until) continue;
                consider(std::max(onset, first));
            }
        }
        return offset;
    }
};

// How a record's local dates become instants: a fixed day of 86 400 s from the start (floating times), or the
// local calendar of a zone of the database or of the feed.
struct Placement {
    enum Kind { fixed, database, feed } kind = fixed;
    const LocalZone* zone = nullptr;
    const FeedZone* feed_zone = nullptr;
    bool utc = false;  // UTC needs no zone lookup
};

class Zones {
public:
    explicit Zones(const LocalZone& machine) : machine_(machine), utc_(LocalZone::utc()) {}

    void add_feed_zone(std::string name, FeedZone z) {
        if (feed_.size() < kMaxFeedZones) feed_.emplace(std::move(name), std::move(z));
    }

    // A date is a day of the local calendar; a floating time keeps to fixed days; TZID names a zone of the
    // database, else one of the feed's, else the local one.
    Placement place(const Wall& w) {
        if (w.utc) return {Placement::database, &utc_, nullptr, true};
        if (w.date) return {Placement::database, &machine_, nullptr};
        if (w.tzid.empty()) return {Placement::fixed, &machine_, nullptr};
        auto known = named_.find(w.tzid);
        if (known == named_.end()) known = named_.emplace(w.tzid, LocalZone::named(w.tzid)).first;
        if (known->second) return {Placement::database, &*known->second, nullptr};
        if (auto f = feed_.find(w.tzid); f != feed_.end()) return {Placement::feed, nullptr, &f->second};
        return {Placement::database, &machine_, nullptr};
    }

    // The instant of a local date and time: a time passed twice is its first pass; a time a clock change skips
    // stands as far after it as the change moved the clock.
    static std::optional<std::int64_t> instant(const Placement& p, std::int64_t dn, std::int64_t tod) {
        if (p.kind == Placement::feed) return dn * kDay + tod - p.feed_zone->offset_at(dn * kDay + tod);
        if (p.utc) return dn * kDay + tod;
        auto at = [&](std::int64_t day, std::int64_t seconds) -> LocalInstants {
            day += floor_div(seconds, kDay);
            seconds -= floor_div(seconds, kDay) * kDay;
            CivilDate c = civil_from_days(day);
            if (c.year < 1 || c.year > 32000) return {};
            return p.zone->to_instants({static_cast<int>(c.year), c.month, c.day, static_cast<unsigned>(seconds / 3600),
                                        static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60)});
        };
        LocalInstants r = at(dn, tod);
        if (r.kind != LocalInstants::none) return r.first;
        for (std::int64_t shift : {3600, 7200, 86400}) {
            r = at(dn, tod + shift);
            if (r.kind != LocalInstants::none) return r.first - shift;
        }
        return std::nullopt;
    }

    // A value on its own (an end, an excluded start, RECURRENCE-ID): floating times and dates only when they occur
    // exactly once on the local clock.
    std::optional<std::int64_t> resolve(const Wall& w) {
        if (w.utc) return day_number(w.local) * kDay + time_of_day(w.local);
        if (w.date || w.tzid.empty()) return machine_.unique_instant(w.local);
        return instant(place(w), day_number(w.local), time_of_day(w.local));
    }

    const LocalZone& machine() const { return machine_; }

private:
    const LocalZone& machine_;
    LocalZone utc_;
    std::unordered_map<std::string, std::optional<LocalZone>> named_;
    std::unordered_map<std::string, FeedZone> feed_;
};

// The event being read, until its END:VEVENT.
struct Record {
    std::string summary, uid;
    std::optional<Wall> start, end, recurrence_id;
    std::optional<std::int64_t> duration;
    std::optional<std::string> rule;
    std::vector<Wall> excluded;
};

// The parts of an RRULE this reader expands.
struct Rule {
    enum Freq { daily, weekly, monthly, yearly } freq = daily;
    std::int64_t interval = 1;
    std::optional<std::uint64_t> count;
    std::optional<Wall> until;
    std::array<bool, 7> weekdays{};  // BYDAY without ordinals (DAILY, WEEKLY)
    bool by_weekday = false;
    std::vector<DayItem> days;       // BYDAY with ordinals (MONTHLY, YEARLY)
    std::vector<int> month_days;     // BYMONTHDAY
    std::array<bool, 13> months{};   // BYMONTH
    bool by_month = false;
    std::vector<int> positions;      // BYSETPOS
    unsigned week_start = 0;         // WKST
};

// The rule, or none for a frequency this reader leaves at its first occurrence.
std::optional<Rule> read_rule(std::string_view text) {
    Rule r;
    auto freq = rrule_param(text, "FREQ");
    if (freq == "DAILY") r.freq = Rule::daily;
    else if (freq == "WEEKLY") r.freq = Rule::weekly;
    else if (freq == "MONTHLY") r.freq = Rule::monthly;
    else if (freq == "YEARLY") r.freq = Rule::yearly;
    else return std::nullopt;
    if (auto v = rrule_param(text, "INTERVAL"))
        if (auto n = read_signed(*v); n && *n >= 2) r.interval = std::min(*n, kMaxInterval);
    if (auto v = rrule_param(text, "UNTIL")) r.until = read_wall(*v);
    if (auto v = rrule_param(text, "COUNT")) r.count = read_unsigned(*v);
    if (auto v = rrule_param(text, "BYDAY")) {
        each_item(*v, [&](std::string_view item) {
            if (auto d = read_day_item(item)) {
                r.weekdays[d->weekday] = r.by_weekday = true;
                r.days.push_back(*d);
            }
        });
    }
    if (auto v = rrule_param(text, "BYMONTHDAY")) {
        each_item(*v, [&](std::string_view item) {
            if (auto n = read_signed(text::trim(item)); n && *n != 0 && *n >= -31 && *n <= 31)
                r.month_days.push_back(static_cast<int>(*n));
        });
    }
    if (auto v = rrule_param(text, "BYMONTH")) {
        each_item(*v, [&](std::string_view item) {
            if (auto n = read_signed(text::trim(item)); n && *n >= 1 && *n <= 12) r.months[*n] = r.by_month = true;
        });
    }
    if (auto v = rrule_param(text, "BYSETPOS")) {
        each_item(*v, [&](std::string_view item) {
            if (auto n = read_signed(text::trim(item)); n && *n != 0 && *n >= -366 && *n <= 366)
                r.positions.push_back(static_cast<int>(*n));
        });
    }
    if (auto v = rrule_param(text, "WKST"))
        if (auto d = byday_weekday(*v)) r.week_start = *d;
    // Weekdays numbered through the whole year, and weeks or days of the year, are beyond this reader.
    if (r.freq == Rule::yearly && !r.days.empty() && !r.by_month) return std::nullopt;
    if (r.freq == Rule::yearly && (rrule_param(text, "BYWEEKNO") || rrule_param(text, "BYYEARDAY"))) return std::nullopt;
    return r;
}

// The dates of a rule's periods: period k is the k-th day, week, month or year the interval lands on.
class Periods {
public:
    Periods(const Rule& rule, std::int64_t first_day) : rule_(rule), first_(first_day) {
        CivilDate c = civil_from_days(first_day);
        year_ = c.year;
        month_ = c.month;
        day_ = c.day;
        week0_ = first_day - static_cast<std::int64_t>((weekday_of_day(first_day) + 7 - rule.week_start) % 7);
    }

    // Periods after which the dates repeat their pattern (the Gregorian calendar repeats every 400 years).
    std::int64_t cycle() const {
        switch (rule_.freq) {
            case Rule::daily: return 7;
            case Rule::weekly: return 1;
            case Rule::monthly: return 4800 / std::gcd(rule_.interval, std::int64_t{4800});
            case Rule::yearly: return 400 / std::gcd(rule_.interval, std::int64_t{400});
        }
        return 1;
    }

    // The first day period k can hold.
    std::int64_t begins(std::int64_t k) const {
        const std::int64_t step = k * rule_.interval;
        switch (rule_.freq) {
            case Rule::daily: return first_ + step;
            case Rule::weekly: return week0_ + 7 * step;
            case Rule::monthly: {
                const std::int64_t m = (year_ * 12 + month_ - 1) + step;
                return days_from_civil(floor_div(m, 12), static_cast<unsigned>(m - floor_div(m, 12) * 12) + 1, 1);
            }
            case Rule::yearly: return days_from_civil(year_ + step, 1, 1);
        }
        return first_;
    }

    // The index of a period that begins no later than `day` and after which the next one begins later than it
    // (0 when `day` comes before the first).
    std::int64_t period_of(std::int64_t day) const {
        if (day <= first_) return 0;
        switch (rule_.freq) {
            case Rule::daily: return (day - first_) / rule_.interval;
            case Rule::weekly: return (day - week0_) / (7 * rule_.interval);
            case Rule::monthly: {
                CivilDate c = civil_from_days(day);
                return ((c.year * 12 + c.month - 1) - (year_ * 12 + month_ - 1)) / rule_.interval;
            }
            case Rule::yearly: return (civil_from_days(day).year - year_) / rule_.interval;
        }
        return 0;
    }

    // The dates of period k in order, the start's own date included only from the first date on.
    const std::vector<std::int64_t>& dates(std::int64_t k) {
        out_.clear();
        const std::int64_t from = begins(k);
        switch (rule_.freq) {
            case Rule::daily:
                if (!rule_.by_weekday || rule_.weekdays[weekday_of_day(from)]) out_.push_back(from);
                break;
            case Rule::weekly:
                for (std::int64_t d = from; d < from + 7; ++d) {
                    const unsigned wd = weekday_of_day(d);
                    if (rule_.by_weekday ? rule_.weekdays[wd] : wd == weekday_of_day(first_)) out_.push_back(d);
                }
                break;
            case Rule::monthly: {
                CivilDate c = civil_from_days(from);
                month_dates(c.year, c.month);
                break;
            }
            case Rule::yearly: {
                const std::int64_t y = civil_from_days(from).year;
                const bool any_month = !rule_.month_days.empty() && !rule_.by_month;
                for (unsigned m = 1; m <= 12; ++m)
                    if (rule_.by_month ? rule_.months[m] : (any_month || m == month_)) month_dates(y, m);
                break;
            }
        }
        if (k == 0) std::erase_if(out_, [&](std::int64_t d) { return d < first_; });
        return out_;
    }

private:
    void month_dates(std::int64_t y, unsigned m) {
        const unsigned len = days_in_month(y, m);
        std::array<bool, 32> on{};
        if (!rule_.month_days.empty()) {
            for (int md : rule_.month_days) {
                const int d = md > 0 ? md : static_cast<int>(len) + 1 + md;
                if (d >= 1 && d <= static_cast<int>(len)) on[static_cast<std::size_t>(d)] = true;
            }
        } else if (rule_.days.empty() && day_ <= len) {
            on[day_] = true;
        }
        if (!rule_.days.empty()) {
            std::array<bool, 32> by_day{};
            const unsigned first_weekday = weekday_of_day(days_from_civil(y, m, 1));
            for (const DayItem& item : rule_.days) {
                if (item.ordinal == 0) {
                    for (unsigned d = 1 + (item.weekday + 7 - first_weekday) % 7; d <= len; d += 7) by_day[d] = true;
                } else if (unsigned d = nth_weekday(y, m, item.ordinal, item.weekday); d != 0) {
                    by_day[d] = true;
                }
            }
            for (unsigned d = 1; d <= len; ++d) on[d] = rule_.month_days.empty() ? by_day[d] : on[d] && by_day[d];
        }
        const std::int64_t base = days_from_civil(y, m, 1) - 1;
        if (rule_.positions.empty()) {
            for (unsigned d = 1; d <= len; ++d)
                if (on[d]) out_.push_back(base + d);
            return;
        }
        std::array<unsigned, 31> set{};
        std::size_t n = 0;
        for (unsigned d = 1; d <= len; ++d)
            if (on[d]) set[n++] = d;
        std::array<bool, 32> chosen{};
        for (int pos : rule_.positions) {
            const std::int64_t i = pos > 0 ? pos - 1 : static_cast<std::int64_t>(n) + pos;
            if (i >= 0 && i < static_cast<std::int64_t>(n)) chosen[set[static_cast<std::size_t>(i)]] = true;
        }
        for (unsigned d = 1; d <= len; ++d)
            if (chosen[d]) out_.push_back(base + d);
    }

    const Rule& rule_;
    std::int64_t first_, year_, week0_;
    unsigned month_, day_;
    std::vector<std::int64_t> out_;
};

class Expander {
public:
    Expander(std::int64_t now, Zones& zones, std::vector<IcsEvent>& out) : now_(now), zones_(zones), out_(out) {}

    // `moved`: the sorted starts of the series' instances that RECURRENCE-ID records replace.
    void expand(const Record& r, const std::vector<std::int64_t>& moved) {
        if (!r.start) return;
        produced_ = 0;
        const Wall& wall = *r.start;
        const Placement place = zones_.place(wall);
        const std::int64_t first_day = day_number(wall.local), tod = time_of_day(wall.local);
        const std::optional<std::int64_t> start =
            place.kind == Placement::database && !wall.utc && !wall.date ? Zones::instant(place, first_day, tod)
                                                                         : zones_.resolve(wall);
        if (!start) return;
        // A date's event lasts whole days of the local calendar; any other lasts a number of seconds.
        std::int64_t seconds = wall.date ? kDay : 3600;
        std::optional<std::int64_t> days;
        if (wall.date) days = 1;
        std::optional<std::int64_t> end = r.end ? zones_.resolve(*r.end) : std::nullopt;
        if (end) {
            seconds = std::max<std::int64_t>(*end - *start, 0);
            days.reset();
            if (wall.date && r.end->date) days = std::max<std::int64_t>(day_number(r.end->local) - first_day, 0);
        } else if (r.duration) {
            seconds = std::max<std::int64_t>(*r.duration, 0);
            days.reset();
            if (wall.date && seconds % kDay == 0) days = seconds / kDay;
        }

        auto instant = [&](std::int64_t day) -> std::optional<std::int64_t> {
            if (place.kind == Placement::fixed) return *start + (day - first_day) * kDay;
            return Zones::instant(place, day, tod);
        };
        auto end_of = [&](std::int64_t day, std::int64_t t) {
            std::int64_t e = 0;
            if (days) {
                e = instant(day + *days).value_or(t + *days * kDay);
            } else if (__builtin_add_overflow(t, seconds, &e)) {
                e = std::numeric_limits<std::int64_t>::max();
            }
            return std::max(e, t);
        };
        const std::int64_t keep_from = now_ - kIcsHorizon;
        std::int64_t horizon = now_ + kIcsHorizon;
        auto rule = r.rule && !r.recurrence_id ? read_rule(*r.rule) : std::nullopt;
        if (!rule) {
            // One-offs long over or beyond the horizon never reach today's lines, nor the feed's bounds.
            const std::int64_t e = end_of(first_day, *start);
            if (e >= keep_from && *start <= horizon) add(r, *start, e, wall.date);
            return;
        }
        if (rule->until) {
            Wall until = *rule->until;
            // A zoned series' UNTIL without Z is read in the series' zone.
            if (!until.utc && !until.date) until.tzid = wall.tzid;
            if (auto u = zones_.resolve(until)) horizon = std::min(horizon, *u);
        }
        const auto count = rule->count;
        if (count == 0u) return;

        // Looked up once per candidate: sorted lists, never a scan of every EXDATE.
        std::vector<std::int64_t> excluded;
        excluded.reserve(r.excluded.size());
        for (const Wall& w : r.excluded)
            if (auto t = zones_.resolve(w)) excluded.push_back(*t);
        std::sort(excluded.begin(), excluded.end());

        Periods periods(*rule, first_day);
        const std::int64_t cycle = periods.cycle();
        std::uint64_t counted = 0;
        std::int64_t k = 0;
        // Periods over long before now: one jump past them; with COUNT, their dates counted a cycle at a time.
        std::int64_t longest = days ? *days * kDay : seconds, lower = 0;
        if (!__builtin_sub_overflow(keep_from, longest, &lower)) {
            const std::int64_t skip_to = periods.period_of(floor_div(lower, kDay) - 2);
            if (skip_to > 0 && !count) {
                k = skip_to;
            } else if (skip_to > 0) {
                auto size = [&](std::int64_t p) { return static_cast<std::uint64_t>(periods.dates(p).size()); };
                counted = size(0);
                k = 1;
                if (skip_to - 1 >= cycle) {
                    std::uint64_t per_cycle = 0;
                    for (std::int64_t p = 1; p <= cycle; ++p) per_cycle += size(p);
                    if (per_cycle == 0) return;
                    const std::uint64_t whole = std::min(static_cast<std::uint64_t>((skip_to - 1) / cycle),
                                                         counted >= *count ? 0 : (*count - counted) / per_cycle);
                    counted += whole * per_cycle;
                    k += static_cast<std::int64_t>(whole) * cycle;
                }
                while (k < skip_to && counted < *count) counted += size(k++);
                if (counted >= *count) return;
            }
        }

        const std::int64_t last_day = floor_div(horizon, kDay) + 2;
        std::int64_t barren = 0;
        // Every date kept is an occurrence, an EXDATE or a moved instance removes at most one, and a rule whose
        // dates stay away for a whole cycle has no more: the event's bound also bounds the periods looked at.
        for (;; ++k) {
            if (full() || produced_ >= kMaxEventOccurrences) return;
            if (periods.begins(k) > last_day) return;
            const auto& dates = periods.dates(k);
            for (std::int64_t day : dates) {
                if (count && counted >= *count) return;
                ++counted;
                auto t = instant(day);
                if (!t) continue;
                if (*t > horizon) return;
                const std::int64_t e = end_of(day, *t);
                if (e < keep_from) continue;
                if (std::binary_search(excluded.begin(), excluded.end(), *t)) continue;
                if (std::binary_search(moved.begin(), moved.end(), *t)) continue;
                add(r, *t, e, wall.date);
                if (full() || produced_ >= kMaxEventOccurrences) return;
            }
            barren = dates.empty() ? barren + 1 : 0;
            if (barren > cycle + 1) return;
        }
    }

private:
    bool full() const { return out_.size() >= kMaxOccurrences || bytes_ >= kMaxOccurrenceBytes; }

    void add(const Record& r, std::int64_t t, std::int64_t end, bool all_day) {
        if (full()) return;
        out_.push_back(IcsEvent{r.summary, t, end, all_day});
        bytes_ += sizeof(IcsEvent) + r.summary.size();
        ++produced_;
    }

    std::int64_t now_;
    Zones& zones_;
    std::vector<IcsEvent>& out_;
    std::size_t bytes_ = 0;
    std::size_t produced_ = 0;  // by the event being expanded
};

// Reads the feed's lines into records and zones; the expansion waits for the end of the text, as a zone block or
// a moved instance may come after the events that use it.
class Reader {
public:
    Reader(std::int64_t now, const LocalZone& zone) : now_(now), zones_(zone) {}

    void line(std::string_view l) {
        // Block lines with white space after them, as some exports write them, still open and close blocks.
        std::string_view mark = l;
        while (!mark.empty() && (mark.back() == ' ' || mark.back() == '\t')) mark.remove_suffix(1);
        if (mark.starts_with("BEGIN:") || mark.starts_with("END:")) l = mark;
        if (l == "BEGIN:VEVENT") {
            open_ = Record{};
            depth_ = 0;
            return;
        }
        if (l == "END:VEVENT") {
            if (open_) records_.push_back(std::move(*open_));
            open_.reset();
            return;
        }
        if (open_) {
            // The lines of a block inside the event (an alarm) are that block's, never the event's.
            if (l.starts_with("BEGIN:")) ++depth_;
            else if (l.starts_with("END:")) depth_ -= depth_ > 0;
            else if (depth_ == 0) event_property(l);
            return;
        }
        zone_line(l);
    }

    std::vector<IcsEvent> take() {
        std::unordered_map<std::string_view, std::vector<std::int64_t>> moved;
        for (const Record& r : records_)
            if (r.recurrence_id && !r.uid.empty())
                if (auto t = zones_.resolve(*r.recurrence_id)) moved[r.uid].push_back(*t);
        for (auto& [uid, starts] : moved) std::sort(starts.begin(), starts.end());
        std::vector<IcsEvent> events;
        Expander expander(now_, zones_, events);
        static const std::vector<std::int64_t> kNone;
        for (const Record& r : records_) {
            auto m = r.recurrence_id || r.uid.empty() ? moved.end() : moved.find(r.uid);
            expander.expand(r, m == moved.end() ? kNone : m->second);
        }
        return events;
    }

private:
    void event_property(std::string_view l) {
        auto p = split_line(l);
        if (!p) return;
        auto wall = [&](std::string_view value) {
            auto w = read_wall(value);
            if (w && !w->utc && !w->date) w->tzid = parameter(p->params, "TZID");
            return w;
        };
        if (p->name == "DTSTART") {
            open_->start = wall(p->value);
        } else if (p->name == "DTEND") {
            open_->end = wall(p->value);
        } else if (p->name == "DURATION") {
            open_->duration = read_duration(p->value);
        } else if (p->name == "SUMMARY") {
            open_->summary = ics_unescape(p->value);
        } else if (p->name == "RRULE") {
            open_->rule = std::string(p->value);
        } else if (p->name == "UID") {
            open_->uid = text::trim(p->value);
        } else if (p->name == "RECURRENCE-ID") {
            open_->recurrence_id = wall(p->value);
        } else if (p->name == "EXDATE") {
            each_item(p->value, [&](std::string_view piece) {
                if (auto w = wall(piece)) open_->excluded.push_back(std::move(*w));
            });
        }
    }

    void zone_line(std::string_view l) {
        if (l == "BEGIN:VTIMEZONE") {
            zone_ = FeedZone{};
            zone_name_.clear();
            return;
        }
        if (!zone_) return;
        if (l == "END:VTIMEZONE") {
            if (!zone_name_.empty() && !zone_->parts.empty()) zones_.add_feed_zone(zone_name_, std::move(*zone_));
            zone_.reset();
            part_.reset();
            return;
        }
        if (l == "BEGIN:STANDARD" || l == "BEGIN:DAYLIGHT") {
            part_ = Part{};
            return;
        }
        if (l == "END:STANDARD" || l == "END:DAYLIGHT") {
            if (part_) finish_part(*part_);
            part_.reset();
            return;
        }
        auto p = split_line(l);
        if (!p) return;
        if (!part_) {
            if (p->name == "TZID") zone_name_ = std::string(p->value);
            return;
        }
        if (p->name == "DTSTART") part_->start = read_wall(p->value);
        else if (p->name == "TZOFFSETFROM") part_->from = read_offset(p->value);
        else if (p->name == "TZOFFSETTO") part_->to = read_offset(p->value);
        else if (p->name == "RRULE") part_->rule = std::string(p->value);
    }

    struct Part {
        std::optional<Wall> start;
        std::optional<std::int64_t> from, to;
        std::string rule;
    };

    void finish_part(const Part& part) {
        if (!part.start || !part.to || zone_->parts.size() >= kMaxObservances) return;
        Observance o;
        o.start = part.start->local;
        o.to = *part.to;
        o.from = part.from.value_or(*part.to);
        o.month = o.start.month;
        if (!part.rule.empty() && rrule_param(part.rule, "FREQ") == "YEARLY") {
            o.yearly = true;
            if (auto m = rrule_param(part.rule, "BYMONTH"))
                if (auto n = read_signed(*m); n && *n >= 1 && *n <= 12) o.month = static_cast<unsigned>(*n);
            if (auto d = rrule_param(part.rule, "BYDAY")) o.day = read_day_item(d->substr(0, d->find(',')));
            if (auto u = rrule_param(part.rule, "UNTIL"))
                if (auto w = read_wall(*u))
                    o.until = day_number(w->local) * kDay + time_of_day(w->local) + (w->utc ? o.from : 0);
        }
        zone_->parts.push_back(o);
    }

    std::int64_t now_;
    Zones zones_;
    std::vector<Record> records_;
    std::optional<Record> open_;
    unsigned depth_ = 0;
    std::optional<FeedZone> zone_;
    std::string zone_name_;
    std::optional<Part> part_;
};

// The address as a browser reads it: C0 controls and spaces at both ends dropped, tabs and line breaks inside
// removed.
std::string trim_address(std::string_view address) {
    auto edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!address.empty() && edge(address.front())) address.remove_prefix(1);
    while (!address.empty() && edge(address.back())) address.remove_suffix(1);
    std::string out;
    out.reserve(address.size());
    for (char c : address)
        if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
    return out;
}

// Whether the body holds a calendar at all (the property name ignoring ASCII case, as iCalendar reads names): a
// sign-in page or an error page of the calendar's site answers 200 too, and must not read as an empty day.
bool holds_calendar(std::string_view body) {
    constexpr std::string_view mark = "BEGIN:VCALENDAR";
    for (std::size_t at = 0; at + mark.size() <= body.size(); ++at)
        if (text::ascii_iequals(body.substr(at, mark.size()), mark)) return true;
    return false;
}

// The HTTP library's own detail names host and port; the feed's failure keeps only the kind and the plain
// text of the cause.
std::string feed_failure(HttpError e) {
    e.detail = e.code_text;
    return e.message();
}

}  // namespace

Task<std::expected<std::vector<IcsEvent>, std::string>> fetch_ics(std::string address, FetchOptions options) {
    HttpClientBuilder builder;
    builder.timeout = options.timeout;
    auto client = HttpClientAsync::build(std::move(builder));
    if (!client) co_return std::unexpected(feed_failure(client.error()));
    HttpRequest request;
    request.url = trim_address(address);
    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return std::unexpected(feed_failure(answer.error()));
    if (answer->status >= 400 && answer->status <= 599)
        co_return std::unexpected(fmt::format("сервер ответил {}", status_text(answer->status)));
    // 204 says there is nothing to read; any other answer must be a calendar.
    if (answer->status != 204 && !holds_calendar(answer->body)) co_return std::unexpected(std::string(kNotACalendar));
    co_return parse_ics(text::from_utf8_lossy(answer->body), options.now.value_or(unix_now()), LocalZone::machine());
}

std::vector<IcsEvent> parse_ics(std::string_view text, std::int64_t now, const LocalZone& zone) {
    Reader reader(now, zone);
    std::string current;
    bool have = false;
    while (true) {
        std::size_t lf = text.find('\n');
        std::string_view piece = text.substr(0, lf);
        while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        if (!piece.empty() && (piece[0] == ' ' || piece[0] == '\t')) {
            if (have) current.append(piece.substr(1));
        } else {
            if (have) reader.line(current);
            current.assign(piece);
            have = true;
        }
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    if (have) reader.line(current);
    return reader.take();
}

std::vector<IcsEvent> parse_ics(std::string_view text) { return parse_ics(text, unix_now(), LocalZone::machine()); }

std::vector<std::string> events_today(const std::vector<IcsEvent>& events, std::int64_t now, const LocalZone& zone) {
    LocalDateTime tomorrow = zone.to_local(now + kDay);
    tomorrow.hour = tomorrow.minute = tomorrow.second = 0;
    std::int64_t bound = zone.unique_instant(tomorrow).value_or(now + kDay);
    std::vector<std::string> lines;
    std::size_t bytes = 0, left_out = 0;
    for (const IcsEvent& e : events) {
        if (e.end <= now || e.start >= bound) continue;
        if (left_out == 0 && lines.size() < kMaxTodayLines) {
            std::string line = event_line(e, zone);
            if (std::string_view cut = text::take_chars(line, kMaxTodayLineChars); cut.size() < line.size())
                line = std::string(cut) + "…";
            if (bytes + line.size() <= kMaxTodayBytes) {
                bytes += line.size();
                lines.push_back(std::move(line));
                continue;
            }
        }
        ++left_out;
    }
    if (left_out > 0)
        lines.push_back(fmt::format("…и ещё {} {} на сегодня", left_out,
                                    text::plural(left_out, "событие", "события", "событий")));
    return lines;
}

std::vector<std::string> events_today(const std::vector<IcsEvent>& events) {
    return events_today(events, unix_now(), LocalZone::machine());
}

std::string event_line(const IcsEvent& event, const LocalZone& zone) {
    if (event.all_day) return "весь день — " + event.summary;
    LocalDateTime from = zone.to_local(event.start), to = zone.to_local(event.end);
    return fmt::format("{:02}:{:02}\u2013{:02}:{:02} {}", from.hour, from.minute, to.hour, to.minute, event.summary);
}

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
    // One kind after the other, as each pass sees what the one before made of the text.
    std::string s = replaced(text, "\\n", ' ');
    s = replaced(s, "\\N", ' ');
    s = replaced(s, "\\,", ',');
    s = replaced(s, "\\;", ';');
    s = replaced(s, "\\\\", '\\');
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
    std::string trimmed = text::trim(item);
    std::string_view s = trimmed;
    while (!s.empty() && ((s[0] >= '0' && s[0] <= '9') || s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    static constexpr std::array<std::string_view, 7> kDays{"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    for (unsigned d = 0; d < kDays.size(); ++d)
        if (s == kDays[d]) return d;
    return std::nullopt;
}

}  // namespace kv::jobs
