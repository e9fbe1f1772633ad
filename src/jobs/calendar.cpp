#include "jobs/calendar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// The text with its ASCII letters raised: names, parameters and enumerated values are read in any case (RFC
// 5545 3.1), texts keep theirs.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Beyond this INTERVAL no second period of any frequency falls before year 10000: larger ones count as this.
constexpr std::int64_t kMaxInterval = std::int64_t{1} << 24;
// Bounds on what one feed's zone blocks can make every candidate cost.
constexpr std::size_t kMaxFeedZones = 256;
constexpr std::size_t kMaxObservances = 64;  // of one zone, kept around the window
constexpr std::size_t kMaxZoneParts = 20000;  // of one zone, as read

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

// A DURATION value ("PT1H30M", "P1D", "-P1W", "P1DT12H"): its days and weeks are nominal, days of the wall
// clock, its hours, minutes and seconds exact (RFC 5545 3.3.6).
struct Duration {
    std::int64_t days = 0, seconds = 0;
};

std::optional<Duration> read_duration(std::string_view s) {
    std::string trimmed = text::trim(s);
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

// The instant of a local date and time (seconds of the local day count) in a zone: a time passed twice is its
// first pass, a time a clock change skips is read with the offset in force before the change (RFC 5545 3.3.5).
std::optional<std::int64_t> local_instant(const LocalZone& zone, std::int64_t local) {
    auto at = [&](std::int64_t l) -> LocalInstants {
        const std::int64_t day = floor_div(l, kDay), seconds = l - day * kDay;
        CivilDate c = civil_from_days(day);
        if (c.year < 1 || c.year > 32000) return {};
        return zone.to_instants({static_cast<int>(c.year), c.month, c.day, static_cast<unsigned>(seconds / 3600),
                                 static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60)});
    };
    LocalInstants r = at(local);
    if (r.kind != LocalInstants::none) return r.first;
    for (std::int64_t shift : {3600, 7200, 86400}) {
        r = at(local - shift);
        if (r.kind != LocalInstants::none) return (r.kind == LocalInstants::two ? r.second : r.first) + shift;
    }
    return std::nullopt;
}

std::int64_t local_seconds(const LocalDateTime& t) { return day_number(t) * kDay + time_of_day(t); }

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
    // local clock is not after it. A part's onset is written on the clock before it; a time its change skips
    // still reads with the offset before it, and a time it repeats with the offset before it too (the first pass).
    std::int64_t offset_at(std::int64_t local) const {
        const std::int64_t year = civil_from_days(floor_div(local, kDay)).year;
        std::optional<std::int64_t> best_onset;
        std::int64_t offset = 0, earliest = std::numeric_limits<std::int64_t>::max();
        for (const Observance& o : parts) {
            const std::int64_t first = local_seconds(o.start);
            if (first < earliest) {
                earliest = first;
                if (!best_onset) offset = o.from;
            }
            const std::int64_t gap = std::max<std::int64_t>(o.to - o.from, 0);
            auto consider = [&](std::int64_t onset) {
                if (onset + gap <= local && (!best_onset || onset > *best_onset)) {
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

    // Only the parts in force around [lo, hi] (local seconds) are ever asked for: a zone written one part per
    // change since 1970 keeps the one in force at lo and those after it, never merely its first ones.
    void keep_around(std::int64_t lo, std::int64_t hi) {
        std::vector<Observance> kept;
        const Observance* before = nullptr;
        for (const Observance& o : parts) {
            const std::int64_t first = local_seconds(o.start);
            if (first > hi) continue;
            if (o.yearly) {
                if (!o.until || *o.until >= lo - 400 * kDay) kept.push_back(o);
                else if (!before || first > local_seconds(before->start)) before = &o;
                continue;
            }
            if (first >= lo) kept.push_back(o);
            else if (!before || first > local_seconds(before->start)) before = &o;
        }
        if (before) kept.push_back(*before);
        if (kept.size() > kMaxObservances) {
            std::sort(kept.begin(), kept.end(),
                      [](const Observance& a, const Observance& b) { return local_seconds(a.start) > local_seconds(b.start); });
            kept.resize(kMaxObservances);
        }
        parts = std::move(kept);
    }
};

// How a record's local dates and times become instants: the local calendar of a zone of the database (UTC
// included) or of the feed.
struct Placement {
    enum Kind { database, feed } kind = database;
    const LocalZone* zone = nullptr;
    const FeedZone* feed_zone = nullptr;
    bool utc = false;  // UTC needs no zone lookup
    bool floating = false;  // a local time of no zone but the calendar's own
};

class Zones {
public:
    Zones(std::int64_t now, const LocalZone& machine) : now_(now), machine_(machine), utc_(LocalZone::utc()) {}

    void add_feed_zone(std::string name, FeedZone z) {
        if (feed_.size() >= kMaxFeedZones) return;
        const std::int64_t local = now_ + 86400 * 0;
        z.keep_around(local - 3 * kIcsHorizon - 2 * kDay, local + 3 * kIcsHorizon);
        feed_.emplace(std::move(name), std::move(z));
    }

    // The calendar's own zone (X-WR-TIMEZONE), when the zone database knows it.
    void set_calendar_zone(std::string_view name) {
        calendar_ = LocalZone::named(text::trim(name));
    }
    const LocalZone* calendar_zone() const { return calendar_ ? &*calendar_ : nullptr; }

    // A date is a day of the local calendar; a floating time one of the calendar's zone, else of the local one;
    // TZID names a zone of the database, else one of the feed's, else the local one.
    Placement place(const Wall& w) {
        if (w.utc) return {Placement::database, &utc_, nullptr, true};
        if (w.date) return {Placement::database, &machine_, nullptr};
        if (w.tzid.empty()) return {Placement::database, calendar_ ? &*calendar_ : &machine_, nullptr, false, !calendar_};
        auto known = named_.find(w.tzid);
        if (known == named_.end()) known = named_.emplace(w.tzid, LocalZone::named(w.tzid)).first;
        if (known->second) return {Placement::database, &*known->second, nullptr};
        if (auto f = feed_.find(w.tzid); f != feed_.end()) return {Placement::feed, nullptr, &f->second};
        return {Placement::database, &machine_, nullptr};
    }

    static std::optional<std::int64_t> instant(const Placement& p, std::int64_t local) {
        if (p.kind == Placement::feed) return local - p.feed_zone->offset_at(local);
        if (p.utc) return local;
        return local_instant(*p.zone, local);
    }

    // The local seconds of an instant in a placement.
    static std::int64_t wall_of(const Placement& p, std::int64_t at) {
        if (p.utc) return at;
        if (p.kind == Placement::feed) {
            // The offset is looked up on the local clock: two rounds settle it.
            std::int64_t local = at + p.feed_zone->offset_at(at);
            return at + p.feed_zone->offset_at(local);
        }
        return local_seconds(p.zone->to_local(at));
    }

    // A value on its own (an end, an excluded or added start, RECURRENCE-ID).
    std::optional<std::int64_t> resolve(const Wall& w) { return instant(place(w), local_seconds(w.local)); }

    const LocalZone& machine() const { return machine_; }

private:
    std::int64_t now_;
    const LocalZone& machine_;
    LocalZone utc_;
    std::optional<LocalZone> calendar_;
    std::unordered_map<std::string, std::optional<LocalZone>> named_;
    std::unordered_map<std::string, FeedZone> feed_;
};

// The event being read, until its END:VEVENT.
struct Record {
    std::string summary, uid;
    std::optional<Wall> start, end, recurrence_id;
    std::optional<Duration> duration;
    std::optional<std::string> rule;
    std::vector<Wall> excluded, added;
    bool cancelled = false;
    bool this_and_future = false;  // RECURRENCE-ID;RANGE=THISANDFUTURE
};

// The parts of an RRULE this reader expands, with the defaults the start gives (RFC 5545 3.3.10). Every list is
// a set: an item written twice costs nothing more.
struct Rule {
    enum Freq { secondly, minutely, hourly, daily, weekly, monthly, yearly } freq = daily;
    std::int64_t interval = 1;
    std::optional<std::uint64_t> count;
    std::optional<Wall> until;
    std::array<bool, 7> weekdays{};  // BYDAY items without ordinal (any ordinal below MONTHLY)
    bool by_weekday = false;
    std::vector<DayItem> nth;        // BYDAY items with an ordinal (MONTHLY, YEARLY)
    std::array<bool, 63> month_days{};  // BYMONTHDAY, index day + 31
    bool by_month_day = false;
    std::array<bool, 13> months{};   // BYMONTH
    bool by_month = false;
    std::array<bool, 733> year_days{};  // BYYEARDAY, index day + 366
    bool by_year_day = false;
    std::array<bool, 107> week_numbers{};  // BYWEEKNO, index week + 53
    bool by_week_number = false;
    std::vector<unsigned> hours, minutes, seconds;  // sorted; BYHOUR, BYMINUTE, BYSECOND or the start's
    bool by_hour = false, by_minute = false, by_second = false;
    std::vector<int> positions;      // BYSETPOS
    unsigned week_start = 0;         // WKST

    bool by_day() const { return by_weekday || !nth.empty(); }
    // Whether a date is filtered out by the month and day parts (weekday ordinals apart).
    bool date_filters() const { return by_month || by_month_day || by_weekday || by_year_day || by_week_number; }
    // Whether the filters of a date reach beyond its weekday (the calendar then repeats only every 400 years).
    bool calendar_filters() const { return by_month || by_month_day || by_year_day || by_week_number; }

    // Everything the candidates depend on but the start's place: rules that read alike share what is counted.
    std::string signature() const {
        std::string out = fmt::format("{}/{}/{}/", static_cast<int>(freq), interval, week_start);
        auto flags = [&](const auto& a) {
            for (bool b : a) out.push_back(b ? '1' : '0');
            out.push_back('/');
        };
        flags(weekdays), flags(month_days), flags(months), flags(year_days), flags(week_numbers);
        for (const DayItem& d : nth) out += fmt::format("{}{},", d.ordinal, d.weekday);
        // Rules of days and longer count their times of a day only by how many there are.
        if (freq >= daily) out += fmt::format("/{}/", hours.size() * minutes.size() * seconds.size());
        else out += fmt::format("/{}/{}/{}/{}{}{}/", fmt::join(hours, ","), fmt::join(minutes, ","), fmt::join(seconds, ","),
                                by_hour, by_minute, by_second);
        out += fmt::format("{}", fmt::join(positions, ","));
        return out;
    }
};

template <std::size_t N>
std::vector<unsigned> listed(const std::array<bool, N>& on) {
    std::vector<unsigned> out;
    for (unsigned i = 0; i < N; ++i)
        if (on[i]) out.push_back(i);
    return out;
}

// The rule, or none for one this reader leaves at its first occurrence. `date`: the series is of dates.
std::optional<Rule> read_rule(std::string_view text, const LocalDateTime& start, bool date) {
    Rule r;
    const std::string upper = ascii_upper(text);
    text = upper;
    auto freq = rrule_param(text, "FREQ");
    if (freq == "SECONDLY") r.freq = Rule::secondly;
    else if (freq == "MINUTELY") r.freq = Rule::minutely;
    else if (freq == "HOURLY") r.freq = Rule::hourly;
    else if (freq == "DAILY") r.freq = Rule::daily;
    else if (freq == "WEEKLY") r.freq = Rule::weekly;
    else if (freq == "MONTHLY") r.freq = Rule::monthly;
    else if (freq == "YEARLY") r.freq = Rule::yearly;
    else return std::nullopt;
    if (auto v = rrule_param(text, "INTERVAL"))
        if (auto n = read_signed(*v); n && *n >= 2) r.interval = std::min(*n, kMaxInterval);
    if (auto v = rrule_param(text, "UNTIL")) r.until = read_wall(*v);
    if (auto v = rrule_param(text, "COUNT")) r.count = read_unsigned(*v);
    std::array<bool, 107 * 7> nth_seen{};
    if (auto v = rrule_param(text, "BYDAY")) {
        each_item(*v, [&](std::string_view item) {
            auto d = read_day_item(item);
            if (!d) return;
            if (d->ordinal == 0 || r.freq < Rule::monthly) {
                r.weekdays[d->weekday] = r.by_weekday = true;
            } else if (!std::exchange(nth_seen[static_cast<std::size_t>(d->ordinal + 53) * 7 + d->weekday], true)) {
                r.nth.push_back(*d);
            }
        });
    }
    auto numbers = [&](std::string_view key, int lo, int hi, auto&& add) {
        if (auto v = rrule_param(text, key))
            each_item(*v, [&](std::string_view item) {
                if (auto n = read_signed(text::trim(item)); n && *n >= lo && *n <= hi) add(static_cast<int>(*n));
            });
    };
    numbers("BYMONTHDAY", -31, 31, [&](int n) {
        if (n != 0) r.month_days[static_cast<std::size_t>(n + 31)] = r.by_month_day = true;
    });
    numbers("BYMONTH", 1, 12, [&](int n) { r.months[static_cast<std::size_t>(n)] = r.by_month = true; });
    std::array<bool, 24> hours{};
    std::array<bool, 60> minutes{}, seconds{};
    numbers("BYHOUR", 0, 23, [&](int n) { hours[static_cast<std::size_t>(n)] = r.by_hour = true; });
    numbers("BYMINUTE", 0, 59, [&](int n) { minutes[static_cast<std::size_t>(n)] = r.by_minute = true; });
    numbers("BYSECOND", 0, 59, [&](int n) { seconds[static_cast<std::size_t>(n)] = r.by_second = true; });
    // A date has no time of day: hours, minutes and seconds written beside one would only repeat each date.
    if (date) {
        hours = {}, minutes = {}, seconds = {};
        r.by_hour = r.by_minute = r.by_second = false;
    }
    std::array<bool, 733> positions{};
    numbers("BYSETPOS", -366, 366, [&](int n) {
        if (n != 0 && !std::exchange(positions[static_cast<std::size_t>(n + 366)], true)) r.positions.push_back(n);
    });
    if (auto v = rrule_param(text, "WKST"))
        if (auto d = byday_weekday(*v)) r.week_start = *d;
    // Days of the year filter every frequency but those that RFC 5545 3.3.10 leaves them out of; week numbers
    // belong to a yearly rule only.
    if (r.freq != Rule::daily && r.freq != Rule::weekly && r.freq != Rule::monthly)
        numbers("BYYEARDAY", -366, 366, [&](int n) {
            if (n != 0) r.year_days[static_cast<std::size_t>(n + 366)] = r.by_year_day = true;
        });
    if (r.freq == Rule::yearly)
        numbers("BYWEEKNO", -53, 53, [&](int n) {
            if (n != 0) r.week_numbers[static_cast<std::size_t>(n + 53)] = r.by_week_number = true;
        });

    // Without day parts a rule repeats the start's day: of the year, of the month or of the week.
    if (!r.by_month_day && !r.by_day() && !r.by_year_day && !r.by_week_number) {
        if (r.freq == Rule::yearly) {
            if (!r.by_month) r.months[start.month] = r.by_month = true;
            r.month_days[start.day + 31] = r.by_month_day = true;
        } else if (r.freq == Rule::monthly) {
            r.month_days[start.day + 31] = r.by_month_day = true;
        } else if (r.freq == Rule::weekly) {
            r.weekdays[weekday_of_day(day_number(start))] = r.by_weekday = true;
        }
    }
    // And the start's time of day, down to the frequency's own unit.
    if (!r.by_hour && r.freq >= Rule::daily) hours[start.hour] = true;
    if (!r.by_minute && r.freq >= Rule::hourly) minutes[start.minute] = true;
    if (!r.by_second && r.freq >= Rule::minutely) seconds[start.second] = true;
    if (!r.by_hour && r.freq < Rule::daily) hours.fill(true);
    if (!r.by_minute && r.freq < Rule::hourly) minutes.fill(true);
    if (!r.by_second && r.freq < Rule::minutely) seconds.fill(true);
    r.hours = listed(hours);
    r.minutes = listed(minutes);
    r.seconds = listed(seconds);
    return r;
}

// Work is counted in units that cost about the same whatever the rule: a candidate listed, a day of a period's
// set looked at, a period, day, hour or minute counted or passed over. A feed costs at most its limit in all
// (IcsLimits); each event may take what is left but the share every later event keeps for itself (a quarter of
// the feed's work is kept so, split among them), so a feed's first events never use up what its last need.
constexpr std::int64_t kEventShare = 20000;
// Counts of rules that read alike are shared by their events up to these many rules and start phases.
constexpr std::size_t kMaxCountedRules = 4096;
constexpr std::size_t kMaxCycles = 4096;
// A cycle longer than this many periods (or days) is walked instead of being counted once and kept.
constexpr std::int64_t kMaxCycle = 1 << 22;
constexpr std::int64_t kMark = 64;  // a kept cycle's running totals, one every this many periods

bool leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// The first day of week 1 of a year: the week (begun on WKST) that holds at least four of the year's days.
std::int64_t week_one(std::int64_t year, unsigned week_start) {
    const std::int64_t jan1 = days_from_civil(year, 1, 1);
    const std::int64_t back = (weekday_of_day(jan1) + 7 - week_start) % 7;
    return back <= 3 ? jan1 - back : jan1 - back + 7;
}

// What is counted of one rule, shared by every event that reads it alike.
struct RuleCounts {
    std::vector<std::int64_t> kinds;  // candidates of a period by its kind (-1: not counted yet)
    std::unordered_map<std::int64_t, std::int64_t> chosen;  // BYSETPOS picks out of a set of n
    std::unordered_map<std::int64_t, std::int64_t> day_begins;  // a rule within the day: periods of an open day by phase
    std::vector<std::uint32_t> hour_hist, minute_hist;  // its periods in an hour or minute by phase
    bool hists = false;
    struct Cycle {
        std::uint64_t total = 0;
        std::vector<std::uint64_t> marks;  // marks[j]: the first j × kMark periods (or days)
    };
    std::unordered_map<std::string, Cycle> cycles;  // by the start's phase in the calendar
    std::optional<Cycle> absolute;  // a rule of an interval of one: from the calendar's own origin
};

class RuleBook {
public:
    RuleCounts& counts(const std::string& signature) {
        if (auto it = rules_.find(signature); it != rules_.end()) return it->second;
        if (rules_.size() >= kMaxCountedRules) {
            spare_ = RuleCounts{};
            return spare_;
        }
        return rules_[signature];
    }
    // Whether another cycle may be kept.
    bool room() { return cycles_ < kMaxCycles && ++cycles_; }

private:
    std::unordered_map<std::string, RuleCounts> rules_;
    RuleCounts spare_;
    std::size_t cycles_ = 0;
};

std::uint64_t saturating(unsigned __int128 v) {
    return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(v);
}

// The candidates of a rule in time order, as local seconds of its zone: the sets of its periods (a year, month,
// week, day, hour, minute or second the interval lands on) after the BY parts and BYSETPOS. They are listed
// only around the window that is kept; before it they are counted, a period's set once per kind of period and a
// cycle of the calendar once per rule and phase, for COUNT.
class Candidates {
public:
    Candidates(const Rule& rule, std::int64_t start, RuleCounts& counts, RuleBook& book)
        : rule_(rule), start_(start), counts_(counts), book_(book) {
        first_ = floor_div(start, kDay);
        CivilDate c = civil_from_days(first_);
        year_ = c.year;
        month_ = c.month;
        week0_ = first_ - static_cast<std::int64_t>((weekday_of_day(first_) + 7 - rule.week_start) % 7);
        times_ = rule.hours.size() * rule.minutes.size() * rule.seconds.size();
        switch (rule.freq) {
            case Rule::hourly: unit_ = 3600; break;
            case Rule::minutely: unit_ = 60; break;
            case Rule::secondly: unit_ = 1; break;
            default: unit_ = 0;
        }
        if (unit_) {
            base_ = floor_div(start, unit_) * unit_;
            step_ = rule.interval > (std::int64_t{400} * 366 * kDay) / unit_ ? std::int64_t{400} * 366 * kDay
                                                                              : rule.interval * unit_;
        }
    }

    bool sub_daily() const { return unit_ != 0; }

    // The local seconds at which period k begins.
    std::int64_t begins(std::int64_t k) const {
        if (unit_) return base_ + k * step_;
        const std::int64_t step = k * rule_.interval;
        switch (rule_.freq) {
            case Rule::daily: return (first_ + step) * kDay;
            case Rule::weekly: return (week0_ + 7 * step) * kDay;
            case Rule::monthly: {
                const std::int64_t m = (year_ * 12 + month_ - 1) + step;
                return days_from_civil(floor_div(m, 12), static_cast<unsigned>(m - floor_div(m, 12) * 12) + 1, 1) * kDay;
            }
            default: return days_from_civil(year_ + step, 1, 1) * kDay;
        }
    }

    // The period that holds `local` (its first, 0, for anything before it).
    std::int64_t period_of(std::int64_t local) const {
        if (local <= start_) return 0;
        if (unit_) return (local - base_) / step_;
        const std::int64_t day = floor_div(local, kDay);
        switch (rule_.freq) {
            case Rule::daily: return (day - first_) / rule_.interval;
            case Rule::weekly: return (day - week0_) / (7 * rule_.interval);
            case Rule::monthly: {
                CivilDate c = civil_from_days(day);
                return ((c.year * 12 + c.month - 1) - (year_ * 12 + month_ - 1)) / rule_.interval;
            }
            default: return (civil_from_days(day).year - year_) / rule_.interval;
        }
    }

    // How many candidates come at or after the start and before `local`, counted without listing them; none when
    // the work ran out.
    std::optional<std::uint64_t> count_before(std::int64_t local, std::int64_t& work) {
        if (local <= start_) return 0;
        const std::int64_t p = period_of(local);
        std::uint64_t n = 0;
        if (p >= 1) {
            n = count_in(0, start_, std::numeric_limits<std::int64_t>::max(), work);
            auto middle = count_periods(p, work);
            if (!middle || work < 0) return std::nullopt;
            n = saturating(static_cast<unsigned __int128>(n) + *middle);
        }
        n = saturating(static_cast<unsigned __int128>(n) + count_in(p, start_, local, work));
        if (work < 0) return std::nullopt;
        return n;
    }

    // The candidates of period k at or after `from` (and the start), handed to `f` in order until it returns
    // false. Returns false when `f` did, or the work ran out.
    template <class F>
    bool each(std::int64_t k, std::int64_t from, std::int64_t& work, F&& f) {
        set(k, work);
        const std::int64_t n = set_size();
        const std::int64_t i0 = first_at_or_after(n, std::max(from, start_));
        if (rule_.positions.empty()) {
            for (std::int64_t i = i0; i < n; ++i) {
                if (--work < 0) return false;
                if (!f(at(i))) return false;
            }
            return work >= 0;
        }
        const std::vector<std::int64_t>& chosen = chosen_of(n, work);
        for (auto it = std::lower_bound(chosen.begin(), chosen.end(), i0); it != chosen.end(); ++it) {
            if (--work < 0) return false;
            if (!f(at(*it))) return false;
        }
        return work >= 0;
    }

    // The first period at or after k whose date and filtered time parts let it hold candidates, or the first
    // that begins after `last`: a day, hour, minute or second that the BY parts leave out is passed over whole,
    // each such step costing one.
    std::int64_t next_open(std::int64_t k, std::int64_t last, std::int64_t& work) {
        if (!unit_) return k;
        while (work-- > 0) {
            const std::int64_t p = begins(k);
            if (p > last) return k;
            const std::int64_t day = floor_div(p, kDay), tod = p - day * kDay;
            const std::int64_t h = tod / 3600, m = tod / 60 % 60, s = tod % 60;
            std::int64_t next = 0;
            if (!date_ok(day)) next = (day + 1) * kDay;
            else if (!hour_ok(tod)) next = day * kDay + next_in(rule_.hours, h, 24) * 3600;
            else if (!minute_ok(tod)) next = day * kDay + h * 3600 + next_in(rule_.minutes, m, 60) * 60;
            else if (!second_ok(tod)) next = day * kDay + h * 3600 + m * 60 + next_in(rule_.seconds, s, 60);
            else return k;
            k = std::max(k + 1, (next - base_ + step_ - 1) / step_);
        }
        return k;
    }

private:
    static bool has(const std::vector<unsigned>& v, std::int64_t x) {
        return std::binary_search(v.begin(), v.end(), static_cast<unsigned>(x));
    }
    // The next listed value after x, or `end` (the next hour, minute or second above) when there is none.
    static std::int64_t next_in(const std::vector<unsigned>& v, std::int64_t x, std::int64_t end) {
        auto it = std::upper_bound(v.begin(), v.end(), static_cast<unsigned>(x));
        return it == v.end() ? end : *it;
    }

    bool hour_ok(std::int64_t tod) const { return !(rule_.freq < Rule::daily && rule_.by_hour) || has(rule_.hours, tod / 3600); }
    bool minute_ok(std::int64_t tod) const {
        return !(rule_.freq < Rule::hourly && rule_.by_minute) || has(rule_.minutes, tod / 60 % 60);
    }
    bool second_ok(std::int64_t tod) const {
        return !(rule_.freq < Rule::minutely && rule_.by_second) || has(rule_.seconds, tod % 60);
    }
    bool time_ok(std::int64_t tod) const { return hour_ok(tod) && minute_ok(tod) && second_ok(tod); }

    bool year_day_ok(std::int64_t day, const CivilDate& c) const {
        const std::int64_t n = day - days_from_civil(c.year, 1, 1) + 1, len = leap_year(c.year) ? 366 : 365;
        return rule_.year_days[static_cast<std::size_t>(n + 366)] || rule_.year_days[static_cast<std::size_t>(n - len - 1 + 366)];
    }
    // The day's week of its week-numbering year, counted from the start of that year and from its end.
    bool week_number_ok(std::int64_t day, const CivilDate& c) const {
        std::int64_t y = c.year;
        if (day < week_one(y, rule_.week_start)) --y;
        else if (day >= week_one(y + 1, rule_.week_start)) ++y;
        const std::int64_t one = week_one(y, rule_.week_start);
        const std::int64_t n = (day - one) / 7 + 1, weeks = (week_one(y + 1, rule_.week_start) - one) / 7;
        return rule_.week_numbers[static_cast<std::size_t>(n + 53)] ||
               rule_.week_numbers[static_cast<std::size_t>(n - weeks - 1 + 53)];
    }

    // The month, day, week and year-day parts of a date (weekdays with an ordinal apart).
    bool calendar_ok(std::int64_t day, const CivilDate& c) const {
        if (rule_.by_month && !rule_.months[c.month]) return false;
        if (rule_.by_month_day) {
            const int len = static_cast<int>(days_in_month(c.year, c.month));
            const int d = static_cast<int>(c.day);
            if (!rule_.month_days[static_cast<std::size_t>(d + 31)] && !rule_.month_days[static_cast<std::size_t>(d - len - 1 + 31)])
                return false;
        }
        if (rule_.by_year_day && !year_day_ok(day, c)) return false;
        if (rule_.by_week_number && !week_number_ok(day, c)) return false;
        return true;
    }

    bool date_ok(std::int64_t day) const {
        if (rule_.by_weekday && !rule_.weekdays[weekday_of_day(day)]) return false;
        if (!rule_.calendar_filters()) return true;
        return calendar_ok(day, civil_from_days(day));
    }

    // Marks the days of [from, from + len) that are the n-th weekdays the rule names, counted within that span.
    void mark_nth(std::int64_t from, std::int64_t len) {
        const unsigned first_wd = weekday_of_day(from);
        for (const DayItem& item : rule_.nth) {
            const std::int64_t first = (item.weekday + 7 - first_wd) % 7;
            std::int64_t i = -1;
            if (item.ordinal > 0) {
                i = first + 7 * (item.ordinal - 1);
            } else {
                const std::int64_t last = first + 7 * ((len - 1 - first) / 7);
                i = last + 7 * (item.ordinal + 1);
            }
            if (i >= 0 && i < len) nth_mark_[static_cast<std::size_t>(from - span_ + i)] = true;
        }
    }

    // The dates of period k (daily and longer; a sub-daily period's one date) into days_, each date looked at
    // costing one.
    void set(std::int64_t k, std::int64_t& work) {
        k_ = k;
        if (unit_) {
            days_.clear();
            --work;
            const std::int64_t p = begins(k), day = floor_div(p, kDay), tod = p - day * kDay;
            if (date_ok(day) && time_ok(tod)) days_.push_back(day);
            return;
        }
        set_from(floor_div(begins(k), kDay), work);
    }

    // The dates of the period (daily and longer) that begins on day `from`.
    void set_from(std::int64_t from, std::int64_t& work) {
        days_.clear();
        auto day_passes = [&](std::int64_t day) {
            --work;
            CivilDate c = civil_from_days(day);
            if (!calendar_ok(day, c)) return false;
            if (rule_.by_day()) {
                const bool plain = rule_.by_weekday && rule_.weekdays[weekday_of_day(day)];
                const bool nth = !rule_.nth.empty() && nth_mark_[static_cast<std::size_t>(day - span_)];
                if (!plain && !nth) return false;
            }
            return true;
        };
        auto span = [&](std::int64_t a, std::int64_t len) {
            span_ = a;
            nth_mark_.assign(static_cast<std::size_t>(len), false);
        };
        switch (rule_.freq) {
            case Rule::yearly: {
                const std::int64_t y = civil_from_days(from).year;
                const std::int64_t jan1 = days_from_civil(y, 1, 1), len = days_from_civil(y + 1, 1, 1) - jan1;
                span(jan1, len);
                if (!rule_.nth.empty()) {
                    if (rule_.by_month) {
                        for (unsigned m = 1; m <= 12; ++m)
                            if (rule_.months[m]) mark_nth(days_from_civil(y, m, 1), days_in_month(y, m));
                    } else {
                        mark_nth(jan1, len);
                    }
                }
                for (unsigned m = 1; m <= 12; ++m) {
                    if (rule_.by_month && !rule_.months[m]) continue;
                    const std::int64_t first = days_from_civil(y, m, 1);
                    for (std::int64_t d = first; d < first + days_in_month(y, m); ++d)
                        if (day_passes(d)) days_.push_back(d);
                }
                break;
            }
            case Rule::monthly: {
                CivilDate c = civil_from_days(from);
                if (rule_.by_month && !rule_.months[c.month]) break;
                const std::int64_t len = days_in_month(c.year, c.month);
                span(from, len);
                if (!rule_.nth.empty()) mark_nth(from, len);
                for (std::int64_t d = from; d < from + len; ++d)
                    if (day_passes(d)) days_.push_back(d);
                break;
            }
            case Rule::weekly:
                span(from, 7);
                for (std::int64_t d = from; d < from + 7; ++d)
                    if (day_passes(d)) days_.push_back(d);
                break;
            default:
                span(from, 1);
                if (day_passes(from)) days_.push_back(from);
        }
    }

    std::int64_t set_size() const {
        if (unit_) return days_.empty() ? 0 : static_cast<std::int64_t>(sub_times());
        return static_cast<std::int64_t>(days_.size() * times_);
    }

    // The candidates within one sub-daily period: minutes × seconds of an hour, seconds of a minute, or the second.
    std::size_t sub_times() const {
        switch (rule_.freq) {
            case Rule::hourly: return rule_.minutes.size() * rule_.seconds.size();
            case Rule::minutely: return rule_.seconds.size();
            default: return 1;
        }
    }

    std::int64_t at(std::int64_t i) const {
        const std::size_t ns = rule_.seconds.size(), nm = rule_.minutes.size();
        const auto u = static_cast<std::size_t>(i);
        if (unit_) {
            const std::int64_t p = base_ + k_ * step_;
            switch (rule_.freq) {
                case Rule::hourly: return p + rule_.minutes[u / ns] * 60 + rule_.seconds[u % ns];
                case Rule::minutely: return p + rule_.seconds[u];
                default: return p;
            }
        }
        const std::size_t day = u / times_, t = u % times_;
        return days_[day] * kDay + rule_.hours[t / (nm * ns)] * 3600 + rule_.minutes[t / ns % nm] * 60 + rule_.seconds[t % ns];
    }

    // The first index of the set (of n) whose candidate is at or after `local`.
    std::int64_t first_at_or_after(std::int64_t n, std::int64_t local) const {
        std::int64_t lo = 0, hi = n;
        while (lo < hi) {
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (at(mid) < local) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }

    // The indices BYSETPOS picks out of a set of n, in order.
    const std::vector<std::int64_t>& chosen_of(std::int64_t n, std::int64_t& work) {
        if (n == chosen_n_) return chosen_;
        chosen_n_ = n;
        chosen_.clear();
        work -= static_cast<std::int64_t>(rule_.positions.size());
        for (int pos : rule_.positions) {
            const std::int64_t i = pos > 0 ? pos - 1 : n + pos;
            if (i >= 0 && i < n) chosen_.push_back(i);
        }
        std::sort(chosen_.begin(), chosen_.end());
        chosen_.erase(std::unique(chosen_.begin(), chosen_.end()), chosen_.end());
        return chosen_;
    }
    std::int64_t chosen_count(std::int64_t n, std::int64_t& work) {
        if (rule_.positions.empty()) return n;
        auto [it, fresh] = counts_.chosen.try_emplace(n, 0);
        if (fresh) it->second = static_cast<std::int64_t>(chosen_of(n, work).size());
        return it->second;
    }

    // The candidates of period k in [lo, hi).
    std::uint64_t count_in(std::int64_t k, std::int64_t lo, std::int64_t hi, std::int64_t& work) {
        set(k, work);
        const std::int64_t n = set_size();
        const std::int64_t a = first_at_or_after(n, lo), b = first_at_or_after(n, hi);
        if (b <= a) return 0;
        if (rule_.positions.empty()) return static_cast<std::uint64_t>(b - a);
        const std::vector<std::int64_t>& chosen = chosen_of(n, work);
        return static_cast<std::uint64_t>(std::lower_bound(chosen.begin(), chosen.end(), b) -
                                          std::lower_bound(chosen.begin(), chosen.end(), a));
    }

    // Candidates of one period of a rule of days or longer (k ≥ 1), counted once per kind of period: the kind
    // is all its set depends on (the year's length and its neighbours', the weekday it begins on, the month).
    std::int64_t period_size(std::int64_t k, std::int64_t& work) {
        return period_size_from(rule_.freq == Rule::daily ? first_ + k * rule_.interval : floor_div(begins(k), kDay), work);
    }
    std::int64_t period_size_from(std::int64_t from, std::int64_t& work) {
        --work;
        if (rule_.freq == Rule::daily) {
            if (!date_ok(from)) return 0;
            return chosen_count(static_cast<std::int64_t>(times_), work);
        }
        std::int64_t kind = 0;
        const CivilDate c = civil_from_days(from);
        switch (rule_.freq) {
            case Rule::yearly:
                kind = ((leap_year(c.year - 1) * 4 + leap_year(c.year) * 2 + leap_year(c.year + 1)) * 7) + weekday_of_day(from);
                break;
            case Rule::monthly: kind = ((c.month - 1) * 2 + leap_year(c.year)) * 7 + weekday_of_day(from); break;
            default:
                if (rule_.calendar_filters()) kind = ((c.month - 1) * 31 + c.day - 1) * 2 + leap_year(c.year);
        }
        if (counts_.kinds.empty()) counts_.kinds.assign(744, -1);
        std::int64_t& size = counts_.kinds[static_cast<std::size_t>(kind)];
        if (size < 0) {
            set_from(from, work);
            size = chosen_count(set_size(), work);
        }
        return size;
    }

    // The first day of the period of absolute index a (a year, a month since year 0, a week, a day).
    std::int64_t day_of_index(std::int64_t a) const {
        switch (rule_.freq) {
            case Rule::yearly: return days_from_civil(a, 1, 1);
            case Rule::monthly: return days_from_civil(floor_div(a, 12), static_cast<unsigned>(floor_mod(a, 12)) + 1, 1);
            case Rule::weekly: return 7 * a + floor_mod(week0_, 7);
            default: return a;
        }
    }
    // Candidates of the periods with absolute index below a, from a fixed origin of the calendar's cycle: the
    // cycle counted once per rule, its running totals kept every kMark periods.
    std::optional<unsigned __int128> below_index(std::int64_t a, std::int64_t calendar, std::int64_t& work) {
        if (!counts_.absolute) {
            if (!book_.room()) return std::nullopt;
            RuleCounts::Cycle c;
            for (std::int64_t i = 0; i < calendar; ++i) {
                if (i % kMark == 0) c.marks.push_back(c.total);
                c.total += static_cast<std::uint64_t>(period_size_from(day_of_index(i), work));
                if (work < 0) return std::nullopt;
            }
            counts_.absolute = std::move(c);
        }
        const RuleCounts::Cycle& c = *counts_.absolute;
        const std::int64_t r = floor_mod(a, calendar);
        unsigned __int128 n = static_cast<unsigned __int128>(floor_div(a, calendar) + (std::int64_t{1} << 40)) * c.total +
                              c.marks[static_cast<std::size_t>(r / kMark)];
        for (std::int64_t i = r / kMark * kMark; i < r; ++i) n += static_cast<std::uint64_t>(period_size_from(day_of_index(i), work));
        if (work < 0) return std::nullopt;
        return n;
    }

    // Candidates of periods [1, p), counted: period by period within a cycle of the calendar, the cycle's total
    // once per rule and phase.
    std::optional<std::uint64_t> count_periods(std::int64_t p, std::int64_t& work) {
        if (p <= 1) return 0;
        if (unit_) {
            auto begun = periods_begun(begins(1), begins(p), work);
            if (!begun) return std::nullopt;
            return saturating(static_cast<unsigned __int128>(*begun) *
                              static_cast<std::uint64_t>(chosen_count(static_cast<std::int64_t>(sub_times()), work)));
        }
        std::int64_t calendar = 0, phase = 0;
        switch (rule_.freq) {
            case Rule::yearly: calendar = 400, phase = year_; break;
            case Rule::monthly: calendar = 4800, phase = year_ * 12 + month_ - 1; break;
            case Rule::weekly: calendar = rule_.calendar_filters() ? 20871 : 1, phase = floor_div(week0_, 7); break;
            default: calendar = rule_.calendar_filters() ? 146097 : rule_.by_weekday ? 7 : 1, phase = first_;
        }
        const std::int64_t cycle = calendar / std::gcd(rule_.interval, calendar);
        // Each period of an interval of one is a period of the calendar: counted from the cycle kept once per rule
        // whatever the start.
        if (rule_.interval == 1 && p - 1 > 2 * kMark && calendar > 1) {
            const std::int64_t a0 = rule_.freq == Rule::weekly ? floor_div(week0_, 7) : phase;
            auto hi = below_index(a0 + p, calendar, work);
            auto lo = hi ? below_index(a0 + 1, calendar, work) : std::nullopt;
            if (hi && lo) return saturating(*hi - *lo);
            if (work < 0) return std::nullopt;
        }
        auto walk = [&](std::int64_t from, std::int64_t to) -> std::optional<std::uint64_t> {
            std::uint64_t n = 0;
            for (std::int64_t k = from; k < to; ++k) {
                n += static_cast<std::uint64_t>(period_size(k, work));
                if (work < 0) return std::nullopt;
            }
            return n;
        };
        return cycled(fmt::format("p{}", floor_mod(phase, calendar)), p - 1, cycle, walk);
    }

    // The sum of a periodic count over items 1 .. n (periods, or days), `walk(a, b)` counting items [a, b):
    // whole cycles from the cycle's total, kept once per rule and phase, and the rest from its running totals.
    template <class Walk>
    std::optional<std::uint64_t> cycled(const std::string& phase, std::int64_t n, std::int64_t cycle, Walk&& walk) {
        if (cycle <= 0 || cycle > kMaxCycle || n <= 2 * kMark) return walk(1, n + 1);
        auto it = counts_.cycles.find(phase);
        if (it == counts_.cycles.end()) {
            if (!book_.room()) return walk(1, n + 1);
            RuleCounts::Cycle c;
            c.marks.push_back(0);
            for (std::int64_t from = 1; from <= cycle; from += kMark) {
                auto part = walk(from, std::min(from + kMark, cycle + 1));
                if (!part) return std::nullopt;
                c.total += *part;
                c.marks.push_back(c.total);
            }
            it = counts_.cycles.emplace(phase, std::move(c)).first;
        }
        const RuleCounts::Cycle& c = it->second;
        const std::int64_t whole = n / cycle, rest = n % cycle;
        auto tail = walk(1 + rest / kMark * kMark, 1 + rest);
        if (!tail) return std::nullopt;
        return saturating(static_cast<unsigned __int128>(whole) * c.total +
                          c.marks[static_cast<std::size_t>(rest / kMark)] + *tail);
    }

    // A rule within the day: how many of its periods that the BY parts leave open begin in [a, b) (local
    // seconds), found from the BY lists (an hour, a minute at a time) rather than by stepping through each.
    std::optional<std::uint64_t> periods_begun(std::int64_t a, std::int64_t b, std::int64_t& work) {
        if (b <= a) return 0;
        const std::int64_t da = floor_div(a, kDay), db = floor_div(b, kDay);
        if (da == db) return in_day(da, a - da * kDay, b - da * kDay, work);
        std::uint64_t n = in_day(da, a - da * kDay, kDay, work) + in_day(db, 0, b - db * kDay, work);
        if (db - da <= 1) return n;
        // Whole days da + 1 .. db - 1, as items 1 .. n of a cycle begun at da.
        const std::int64_t calendar = rule_.calendar_filters() ? 146097 : rule_.by_weekday ? 7 : 1;
        const std::int64_t phases = step_ / std::gcd(step_, kDay);
        std::int64_t cycle = 0;
        if (phases <= kMaxCycle) {
            const std::int64_t l = calendar / std::gcd(calendar, phases) * phases;
            if (l <= kMaxCycle) cycle = l;
        }
        auto walk = [&](std::int64_t from, std::int64_t to) -> std::optional<std::uint64_t> {
            std::uint64_t sum = 0;
            for (std::int64_t i = from; i < to; ++i) {
                sum += full_day(da + i, work);
                if (work < 0) return std::nullopt;
            }
            return sum;
        };
        auto middle = cycled(fmt::format("d{}/{}", floor_mod(da, calendar), floor_mod(base_ - da * kDay, step_)),
                             db - da - 1, cycle, walk);
        if (!middle) return std::nullopt;
        return n + *middle;
    }

    std::uint64_t full_day(std::int64_t day, std::int64_t& work) {
        --work;
        if (!date_ok(day)) return 0;
        const std::int64_t phase = floor_mod(base_ - day * kDay, step_);
        if (auto it = counts_.day_begins.find(phase); it != counts_.day_begins.end()) return static_cast<std::uint64_t>(it->second);
        const std::uint64_t n = in_day(day, 0, kDay, work, false);
        if (counts_.day_begins.size() < 100000) counts_.day_begins.emplace(phase, static_cast<std::int64_t>(n));
        return n;
    }

    // Whether a period begins at local second t.
    bool begins_at(std::int64_t t) const { return floor_mod(t - base_, step_) == 0; }

    void ensure_hists(std::int64_t& work) {
        if (counts_.hists) return;
        counts_.hists = true;
        if (rule_.freq == Rule::hourly) return;
        if (step_ < 3600) {
            counts_.hour_hist.assign(static_cast<std::size_t>(step_), 0);
            for (unsigned m : rule_.minutes) {
                if (rule_.freq == Rule::minutely) {
                    --work;
                    ++counts_.hour_hist[static_cast<std::size_t>(m * 60 % step_)];
                    continue;
                }
                for (unsigned s : rule_.seconds) {
                    --work;
                    ++counts_.hour_hist[static_cast<std::size_t>((m * 60 + s) % step_)];
                }
            }
        }
        if (rule_.freq == Rule::secondly && step_ < 60) {
            counts_.minute_hist.assign(static_cast<std::size_t>(step_), 0);
            for (unsigned s : rule_.seconds) ++counts_.minute_hist[static_cast<std::size_t>(s % step_)];
        }
    }

    // Periods begun within [lo, hi) seconds of a day (its date checked unless told otherwise).
    std::uint64_t in_day(std::int64_t day, std::int64_t lo, std::int64_t hi, std::int64_t& work, bool check_date = true) {
        if (hi <= lo || (check_date && !date_ok(day))) return 0;
        ensure_hists(work);
        const std::int64_t t0 = day * kDay;
        std::uint64_t n = 0;
        for (std::int64_t h = lo / 3600; h * 3600 < hi; ++h) {
            --work;
            if (!has(rule_.hours, h)) continue;
            const std::int64_t hs = h * 3600, a = std::max(lo, hs) - hs, b = std::min(hi, hs + 3600) - hs;
            if (a < b) n += in_hour(t0 + hs, a, b, work);
        }
        return n;
    }

    std::uint64_t in_hour(std::int64_t t, std::int64_t lo, std::int64_t hi, std::int64_t& work) {
        if (rule_.freq == Rule::hourly) return lo == 0 && begins_at(t);
        if (lo == 0 && hi == 3600) {
            const std::int64_t o = floor_mod(base_ - t, step_);
            if (step_ < 3600) return counts_.hour_hist[static_cast<std::size_t>(o)];
            if (o >= 3600 || !has(rule_.minutes, o / 60)) return 0;
            return rule_.freq == Rule::minutely || has(rule_.seconds, o % 60);
        }
        std::uint64_t n = 0;
        for (std::int64_t m = lo / 60; m * 60 < hi; ++m) {
            --work;
            if (!has(rule_.minutes, m)) continue;
            const std::int64_t ms = m * 60, a = std::max(lo, ms) - ms, b = std::min(hi, ms + 60) - ms;
            if (a >= b) continue;
            if (rule_.freq == Rule::minutely) {
                n += a == 0 && begins_at(t + ms);
            } else if (a == 0 && b == 60 && step_ < 60) {
                n += counts_.minute_hist[static_cast<std::size_t>(floor_mod(base_ - t - ms, step_))];
            } else if (a == 0 && b == 60) {
                const std::int64_t o = floor_mod(base_ - t - ms, step_);
                n += o < 60 && has(rule_.seconds, o);
            } else {
                for (std::int64_t s = a; s < b; ++s) {
                    --work;
                    n += has(rule_.seconds, s) && begins_at(t + ms + s);
                }
            }
        }
        return n;
    }

    const Rule& rule_;
    std::int64_t start_, first_, year_, week0_;
    unsigned month_;
    RuleCounts& counts_;
    RuleBook& book_;
    std::size_t times_ = 1;
    std::int64_t unit_ = 0, base_ = 0, step_ = 1, k_ = 0, span_ = 0;
    std::vector<std::int64_t> days_, chosen_;
    std::int64_t chosen_n_ = -1;
    std::vector<bool> nth_mark_;
};

// What the records with RECURRENCE-ID of one UID do to its series.
struct Overrides {
    std::vector<std::int64_t> replaced;  // sorted starts of the instances they stand for
    // RANGE=THISANDFUTURE: from `from` on, every instance moves by `shift`, lasts `length` and takes the title
    // (none: the override is cancelled, and so are the later instances).
    struct Range {
        std::int64_t from = 0, shift = 0, length = 0;
        const std::string* summary = nullptr;
    };
    std::vector<Range> ranges;  // sorted by from
};

class Expander {
public:
    Expander(std::int64_t now, Zones& zones, std::vector<IcsEvent>& out, std::int64_t work = 0, std::size_t events = 1)
        : now_(now), zones_(zones), out_(out), feed_work_(work),
          share_(std::min<std::int64_t>(kEventShare, work / 4 / static_cast<std::int64_t>(std::max<std::size_t>(events, 1)))),
          event_cap_(std::clamp<std::size_t>(kMaxOccurrences / std::max<std::size_t>(events, 1), kMinEventOccurrences,
                                             kMaxEventOccurrences)) {}

    // The length of a record's occurrences: days of the wall clock (a date's end, or the days and weeks of a
    // DURATION: nominal, RFC 5545 3.3.6) and then exact seconds.
    struct Length {
        std::int64_t seconds = 3600;
        std::int64_t days = 0;
        bool nominal = false;
        std::int64_t approx() const { return days * kDay + seconds; }
    };
    Length length_of(const Record& r, std::optional<std::int64_t> start) {
        Length l;
        const Wall& wall = *r.start;
        if (wall.date) l.seconds = 0, l.days = 1, l.nominal = true;
        std::optional<std::int64_t> end = r.end && start ? zones_.resolve(*r.end) : std::nullopt;
        if (end) {
            l = {std::max<std::int64_t>(*end - *start, 0), 0, false};
            if (wall.date && r.end->date)
                l = {0, std::max<std::int64_t>(day_number(r.end->local) - day_number(wall.local), 0), true};
        } else if (r.duration) {
            const Duration d = *r.duration;
            if (d.days < -100000000 || d.days > 100000000 || d.days * kDay + d.seconds <= 0) l = {0, 0, false};
            else l = {d.seconds, d.days, d.days != 0 || wall.date};
        }
        return l;
    }

    // `later`: how many events come after this one, each keeping its share of the feed's work.
    void expand(const Record& r, const Overrides* ov, std::size_t later) {
        if (!r.start || r.cancelled) return;
        clipped_ = full();
        const std::size_t rollback = out_.size();
        const std::size_t bytes_before = bytes_;
        produced_ = 0;
        std::int64_t work = std::max<std::int64_t>(feed_work_ - share_ * static_cast<std::int64_t>(later), 0);
        const std::int64_t budget = work;
        const bool ok = work > 0 && expand_within(r, ov, work);
        feed_work_ -= budget - std::max<std::int64_t>(work, 0);
        if (!ok) {
            // Past its bound of work an event is dropped whole, never cut at some arbitrary instance, and named.
            out_.resize(rollback);
            bytes_ = bytes_before;
            clipped_ = true;
        }
        if (clipped_) left_out_.push_back(r.summary);
    }

    std::vector<std::string> left_out() { return std::move(left_out_); }

private:
    struct Found {
        std::int64_t start, end;
        const std::string* summary;
    };

    bool expand_within(const Record& r, const Overrides* ov, std::int64_t& work) {
        const Wall& wall = *r.start;
        const bool ruled = r.rule && !r.recurrence_id;
        Placement place = zones_.place(wall);
        std::int64_t first_local = local_seconds(wall.local);
        // A series begun in UTC in a calendar that names its zone keeps to that zone's days and hours.
        if (wall.utc && (ruled || !r.added.empty()) && zones_.calendar_zone()) {
            place = {Placement::database, zones_.calendar_zone(), nullptr};
            first_local = Zones::wall_of(place, first_local);
        }
        const std::int64_t first_day = floor_div(first_local, kDay), first_tod = first_local - first_day * kDay;
        const CivilDate first_date = civil_from_days(first_day);
        const LocalDateTime first_wall{static_cast<int>(first_date.year), first_date.month, first_date.day,
                                       static_cast<unsigned>(first_tod / 3600), static_cast<unsigned>(first_tod / 60 % 60),
                                       static_cast<unsigned>(first_tod % 60)};
        const auto rule = ruled ? read_rule(*r.rule, first_wall, wall.date) : std::nullopt;
        const std::optional<std::int64_t> start = Zones::instant(place, first_local);
        if (!start) return true;
        const Length length = length_of(r, start);
        auto end_of = [&](std::int64_t local, std::int64_t t) {
            std::int64_t e = 0;
            if (length.nominal) {
                const std::int64_t from = wall.date ? floor_div(local, kDay) * kDay : local;
                e = Zones::instant(place, from + length.days * kDay).value_or(t + length.days * kDay) + length.seconds;
            } else if (__builtin_add_overflow(t, length.seconds, &e)) {
                e = std::numeric_limits<std::int64_t>::max();
            }
            return std::max(e, t);
        };
        const std::int64_t longest = length.nominal ? (length.days + 1) * kDay + std::max<std::int64_t>(length.seconds, 0)
                                                    : length.seconds;
        std::int64_t keep_from = now_ - kIcsHorizon;
        std::int64_t horizon = now_ + kIcsHorizon;

        std::vector<Found> found;
        std::vector<std::int64_t> rule_starts;  // instants the rule gave, to drop the same ones written as RDATE
        auto take = [&](std::int64_t t, std::int64_t e) {
            if (e < keep_from || t > horizon) return;
            found.push_back({t, e, &r.summary});
        };

        // The rule's instances; false when the event ran out of work.
        auto expand_rule = [&]() -> bool {
            RuleCounts& counts = book_.counts(rule->signature());
            Candidates cands(*rule, first_local, counts, book_);
            if (cands.sub_daily()) {
                // What today can need of a rule that repeats within the day: the instances under way now and
                // those of the next two days.
                std::int64_t lower = 0;
                if (__builtin_sub_overflow(now_ - kDay, longest, &lower)) lower = std::numeric_limits<std::int64_t>::min() / 2;
                keep_from = std::max(keep_from, lower);
                horizon = std::min(horizon, now_ + 2 * kDay);
            }
            std::optional<std::int64_t> until_at, until_local, until_day;
            if (rule->until) {
                const Wall& u = *rule->until;
                if (wall.date) {
                    until_day = day_number(u.local);
                } else if (place.floating) {
                    until_local = local_seconds(u.local);  // a floating series reads its UNTIL on its own clock
                } else if (u.utc) {
                    until_at = local_seconds(u.local);
                } else {
                    // A local UNTIL or a date stays in the series' zone.
                    until_at = Zones::instant(place, local_seconds(u.local));
                    if (!until_at) until_at = std::numeric_limits<std::int64_t>::min();
                }
            }
            const auto count = rule->count;
            const std::int64_t last_local = Zones::wall_of(place, horizon) + 2 * kDay;
            // The local second from which an instance can still be under way now (an hour or two of a clock
            // change to spare), and the one from which it can still be kept.
            const auto local_at = [&](std::int64_t t, std::int64_t less) {
                std::int64_t at = 0;
                if (__builtin_sub_overflow(t, less, &at) || at < *start) return first_local;
                return std::max(first_local, Zones::wall_of(place, at));
            };
            const std::int64_t current_from = std::max(first_local, local_at(now_, longest) - 3 * 3600);
            const std::int64_t kept_from = std::max(first_local, local_at(keep_from, longest) - 2 * kDay);
            // One pass over the candidates from local second `from`, COUNT counted up to it without listing,
            // taking those `current` or past (ended by now) as told, to `stop` (local); false: out of work.
            auto pass = [&](std::int64_t from, std::int64_t stop, bool current) -> bool {
                std::uint64_t counted = 0;
                if (count) {
                    auto before = cands.count_before(from, work);
                    if (!before) return false;
                    counted = *before;
                    if (counted >= *count) return true;
                }
                std::int64_t k = cands.period_of(from);
                bool done = false;
                while (!done) {
                    if (full()) return true;
                    if (--work < 0) return false;
                    k = cands.next_open(k, std::min(last_local, stop), work);
                    if (work < 0) return false;
                    if (cands.begins(k) > std::min(last_local, stop)) break;
                    const bool went_on = cands.each(k, from, work, [&](std::int64_t local) {
                        if (count && counted >= *count) return done = true, false;
                        if (local >= stop) return done = true, false;
                        if (until_local && local > *until_local) return done = true, false;
                        if (until_day && floor_div(local, kDay) > *until_day) return done = true, false;
                        auto t = Zones::instant(place, local);
                        // An instance at a local time that a change of the clock skips is no instance, and
                        // COUNT does not count it (RFC 5545 3.3.10); DTSTART itself stays (3.3.5).
                        if (t && !place.utc && !wall.date && Zones::wall_of(place, *t) != local) return true;
                        ++counted;
                        if (!t) return true;
                        if (until_at && *t > *until_at) return done = true, false;
                        if (*t > horizon) return done = true, false;
                        const std::int64_t e = end_of(local, *t);
                        if ((e > now_) != current) return true;
                        rule_starts.push_back(*t);
                        take(*t, e);
                        if (found.size() >= event_cap_ + current) return done = true, false;
                        return true;
                    });
                    if (!went_on && !done) return false;  // out of work
                    ++k;
                }
                return true;
            };
            // What is under way now or to come goes first: when an event has more instances than it may keep,
            // the past ones give way.
            if (!pass(current_from, std::numeric_limits<std::int64_t>::max(), true)) return false;
            const std::int64_t past_stop = Zones::wall_of(place, now_) + 3 * 3600;
            if (found.size() <= event_cap_ && kept_from < past_stop && !pass(kept_from, past_stop, false))
                return false;
            return true;
        };
        if (rule && rule->count == 0u) return true;
        if (rule) {
            if (!expand_rule()) return false;
            std::sort(rule_starts.begin(), rule_starts.end());
            rule_starts.erase(std::unique(rule_starts.begin(), rule_starts.end()), rule_starts.end());
            // The start is the first instance even when the rule would not give it.
            if (!std::binary_search(rule_starts.begin(), rule_starts.end(), *start)) {
                take(*start, end_of(first_local, *start));
                rule_starts.insert(std::upper_bound(rule_starts.begin(), rule_starts.end(), *start), *start);
            }
        } else {
            take(*start, end_of(first_local, *start));
        }
        if (!rule) rule_starts.push_back(*start);

        // RDATE: instances of their own, past UNTIL and COUNT, once each.
        std::vector<std::int64_t> added;
        for (const Wall& w : r.added) {
            if (--work < 0) return false;
            if (auto t = zones_.resolve(w); t && !std::binary_search(rule_starts.begin(), rule_starts.end(), *t))
                added.push_back(*t);
        }
        std::sort(added.begin(), added.end());
        added.erase(std::unique(added.begin(), added.end()), added.end());
        for (std::int64_t t : added) take(t, end_of(Zones::wall_of(place, t), t));

        // Looked up once per instance: sorted lists, never a scan of every EXDATE.
        // A rule this reader does not know leaves the start alone, excluded or not.
        std::vector<std::int64_t> excluded;
        excluded.reserve(r.excluded.size());
        if (!ruled || rule)
            for (const Wall& w : r.excluded)
            if (auto t = zones_.resolve(w)) excluded.push_back(*t);
        std::sort(excluded.begin(), excluded.end());
        work -= static_cast<std::int64_t>(excluded.size() / 8);
        if (work < 0) return false;

        std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start < b.start; });
        // Past the event's bound the instances that ended by now give way to those under way and to come.
        std::size_t past_room = event_cap_;
        for (const Found& f : found) past_room -= f.end > now_ && past_room > 0;
        for (Found f : found) {
            if (std::binary_search(excluded.begin(), excluded.end(), f.start)) continue;
            if (f.end <= now_) {
                if (past_room == 0) continue;
                --past_room;
            }
            if (ov) {
                if (std::binary_search(ov->replaced.begin(), ov->replaced.end(), f.start)) continue;
                auto later = std::upper_bound(ov->ranges.begin(), ov->ranges.end(), f.start,
                                              [](std::int64_t t, const Overrides::Range& g) { return t < g.from; });
                if (later != ov->ranges.begin()) {
                    const Overrides::Range& g = *std::prev(later);
                    if (!g.summary) continue;
                    f.start += g.shift;
                    f.end = f.start + g.length;
                    f.summary = g.summary;
                }
            }
            add(*f.summary, f.start, f.end, wall.date);
            if (full()) {
                clipped_ = true;
                break;
            }
            if (produced_ >= event_cap_) break;
        }
        return true;
    }

    bool full() const { return out_.size() >= kMaxOccurrences || bytes_ >= kMaxOccurrenceBytes; }

    void add(const std::string& summary, std::int64_t t, std::int64_t end, bool all_day) {
        if (full()) {
            clipped_ = true;
            return;
        }
        out_.push_back(IcsEvent{summary, t, end, all_day});
        bytes_ += sizeof(IcsEvent) + summary.size();
        ++produced_;
    }

    std::int64_t now_;
    Zones& zones_;
    std::vector<IcsEvent>& out_;
    std::size_t bytes_ = 0;
    std::size_t produced_ = 0;  // by the event being expanded
    std::int64_t feed_work_;
    std::int64_t share_;  // of the feed's work that each event keeps for itself
    std::size_t event_cap_;  // occurrences of one event: in a feed of many events, fewer each
    bool clipped_ = false;  // the event being expanded lost occurrences to a bound
    RuleBook book_;
    std::vector<std::string> left_out_;
};

// Reads the feed's lines into records and zones; the expansion waits for the end of the text, as a zone block or
// a moved instance may come after the events that use it.
class Reader {
public:
    Reader(std::int64_t now, const LocalZone& zone, std::int64_t work) : now_(now), work_(work), zones_(now, zone) {}

    void line(std::string_view l) {
        // Block lines with white space after them, as some exports write them, still open and close blocks; the
        // names of blocks, as of properties, are read in any case.
        std::string_view mark = l;
        while (!mark.empty() && (mark.back() == ' ' || mark.back() == '\t')) mark.remove_suffix(1);
        std::string block;
        if (text::ascii_iequals(mark.substr(0, 6), "BEGIN:") || text::ascii_iequals(mark.substr(0, 4), "END:")) {
            block = ascii_upper(mark);
            l = block;
        }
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

    IcsRead take() {
        std::unordered_map<std::string_view, Overrides> overrides;
        for (const Record& r : records_) {
            if (!r.recurrence_id || r.uid.empty()) continue;
            auto t = zones_.resolve(*r.recurrence_id);
            if (!t) continue;
            Overrides& o = overrides[r.uid];
            o.replaced.push_back(*t);
            if (!r.this_and_future) continue;
            Overrides::Range range{*t, 0, 0, r.cancelled ? nullptr : &r.summary};
            if (r.start)
                if (auto s = zones_.resolve(*r.start)) {
                    range.shift = *s - *t;
                    Expander probe(now_, zones_, scratch_);
                    range.length = probe.length_of(r, s).approx();
                }
            o.ranges.push_back(range);
        }
        for (auto& [uid, o] : overrides) {
            std::sort(o.replaced.begin(), o.replaced.end());
            std::sort(o.ranges.begin(), o.ranges.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
        }
        IcsRead read;
        Expander expander(now_, zones_, read.events, work_, records_.size());
        for (std::size_t i = 0; i < records_.size(); ++i) {
            const Record& r = records_[i];
            auto m = r.recurrence_id || r.uid.empty() ? overrides.end() : overrides.find(r.uid);
            expander.expand(r, m == overrides.end() ? nullptr : &m->second, records_.size() - i - 1);
        }
        read.left_out = expander.left_out();
        return read;
    }

private:
    void event_property(std::string_view l) {
        auto p = split_line(l);
        if (!p) return;
        const std::string name = ascii_upper(p->name);
        p->name = name;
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
            open_->this_and_future = text::ascii_iequals(parameter(p->params, "RANGE"), "THISANDFUTURE");
        } else if (p->name == "EXDATE") {
            each_item(p->value, [&](std::string_view piece) {
                if (auto w = wall(piece)) open_->excluded.push_back(std::move(*w));
            });
        } else if (p->name == "RDATE") {
            // A period ("start/end") is beyond this reader; dates and date-times are instances of their own.
            each_item(p->value, [&](std::string_view piece) {
                if (piece.find('/') != std::string_view::npos) return;
                if (auto w = wall(piece)) open_->added.push_back(std::move(*w));
            });
        } else if (p->name == "STATUS") {
            open_->cancelled = text::ascii_iequals(text::trim(p->value), "CANCELLED");
        }
    }

    void zone_line(std::string_view l) {
        if (l == "BEGIN:VTIMEZONE") {
            zone_ = FeedZone{};
            zone_name_.clear();
            return;
        }
        if (!zone_) {
            if (text::ascii_iequals(l.substr(0, 13), "X-WR-TIMEZONE"))
                if (auto p = split_line(l); p && text::ascii_iequals(p->name, "X-WR-TIMEZONE")) zones_.set_calendar_zone(p->value);
            return;
        }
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
        const std::string name = ascii_upper(p->name);
        p->name = name;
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
        if (!part.start || !part.to || zone_->parts.size() >= kMaxZoneParts) return;
        Observance o;
        o.start = part.start->local;
        o.to = *part.to;
        o.from = part.from.value_or(*part.to);
        o.month = o.start.month;
        if (!part.rule.empty() && text::ascii_iequals(rrule_param(part.rule, "FREQ").value_or(""), "YEARLY")) {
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

    std::int64_t now_, work_;
    Zones zones_;
    std::vector<Record> records_;
    std::optional<Record> open_;
    unsigned depth_ = 0;
    std::optional<FeedZone> zone_;
    std::string zone_name_;
    std::optional<Part> part_;
    std::vector<IcsEvent> scratch_;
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

Task<std::expected<IcsRead, std::string>> fetch_ics_read(std::string address, FetchOptions options) {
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
    co_return read_ics(text::from_utf8_lossy(answer->body), options.now.value_or(unix_now()), LocalZone::machine(),
                       options.limits);
}

Task<std::expected<std::vector<IcsEvent>, std::string>> fetch_ics(std::string address, FetchOptions options) {
    auto read = co_await fetch_ics_read(std::move(address), options);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return std::move(read->events);
}

IcsRead read_ics(std::string_view text, std::int64_t now, const LocalZone& zone, IcsLimits limits) {
    Reader reader(now, zone, limits.work);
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

std::vector<IcsEvent> parse_ics(std::string_view text, std::int64_t now, const LocalZone& zone) {
    return read_ics(text, now, zone).events;
}

std::string left_out_line(const std::vector<std::string>& titles) {
    constexpr std::size_t kNamed = 3;
    std::string names;
    for (std::size_t i = 0; i < titles.size() && i < kNamed; ++i) {
        std::string title = titles[i].empty() ? std::string("без названия") : titles[i];
        if (std::string_view cut = text::take_chars(title, 80); cut.size() < title.size()) title = std::string(cut) + "…";
        names += fmt::format("{}«{}»", i ? ", " : "", title);
    }
    if (titles.size() > kNamed) names += fmt::format(" и ещё {}", titles.size() - kNamed);
    if (titles.size() == 1) return fmt::format("событие {} пропущено: его повторения слишком долго разбирать", names);
    return fmt::format("события {} пропущены: их повторения слишком долго разбирать", names);
}

std::vector<std::string> events_today(const std::vector<IcsEvent>& events, std::int64_t now, const LocalZone& zone) {
    // The next local midnight: the local date plus one civil day (a day of a clock change is 23 or 25 hours
    // long); a midnight that a change skips is the instant the clock jumps past it.
    const std::int64_t tomorrow = day_number(zone.to_local(now)) + 1;
    std::int64_t bound = local_instant(zone, tomorrow * kDay).value_or(now + kDay);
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
    const std::int64_t from_offset = local_seconds(from) - event.start, to_offset = local_seconds(to) - event.end;
    // An end within the hour the autumn change repeats reads on the clock at or before its start ("02:30–02:00"):
    // each time then says its offset, so that the end reads after the start.
    if (event.end > event.start && from_offset != to_offset && day_number(from) == day_number(to) &&
        time_of_day(to) / 60 <= time_of_day(from) / 60) {
        auto utc = [](std::int64_t offset) {
            const std::int64_t a = offset < 0 ? -offset : offset;
            std::string out = fmt::format("UTC{}{}", offset < 0 ? "-" : "+", a / 3600);
            if (a % 3600) out += fmt::format(":{:02}", a % 3600 / 60);
            return out;
        };
        return fmt::format("{:02}:{:02} ({})\u2013{:02}:{:02} ({}) {}", from.hour, from.minute, utc(from_offset), to.hour,
                           to.minute, utc(to_offset), event.summary);
    }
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
    std::string trimmed = ascii_upper(text::trim(item));
    std::string_view s = trimmed;
    while (!s.empty() && ((s[0] >= '0' && s[0] <= '9') || s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    static constexpr std::array<std::string_view, 7> kDays{"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    for (unsigned d = 0; d < kDays.size(); ++d)
        if (s == kDays[d]) return d;
    return std::nullopt;
}

}  // namespace kv::jobs
