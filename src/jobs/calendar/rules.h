#pragma once
// Rules and their candidates (RFC 5545 3.3.10): an RRULE read with the defaults its start gives, and the
// candidates of its periods (a year, month, week, day, hour, minute or second) after every BY part and BYSETPOS,
// listed around the window that is kept and counted without listing before it, for COUNT: a period's set once
// per kind of period, a cycle of the calendar once per rule, a rule within the day from its BY lists.
#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text_table.h"
#include "jobs/calendar/values.h"

namespace kv::jobs::ical {

// Beyond this INTERVAL no second period of any frequency falls before year 10000: larger ones count as this.
constexpr std::int64_t kMaxInterval = std::int64_t{1} << 24;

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
std::optional<Rule> read_rule(std::string_view text, const LocalDateTime& start, bool date);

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

inline bool leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
inline std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// The first day of week 1 of a year: the week (begun on WKST) that holds at least four of the year's days.
inline std::int64_t week_one(std::int64_t year, unsigned week_start) {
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
    TextMap<Cycle> cycles;  // by the start's phase in the calendar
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
    TextMap<RuleCounts> rules_;
    RuleCounts spare_;
    std::size_t cycles_ = 0;
};

inline std::uint64_t saturating(unsigned __int128 v) {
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

}  // namespace kv::jobs::ical
