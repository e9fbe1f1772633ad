#pragma once
// Rules and their candidates (RFC 5545 3.3.10): an RRULE read with the defaults its start gives, and the
// candidates of its periods (a year, month, week, day, hour, minute or second) after every BY part and BYSETPOS,
// listed around the window that is kept and counted without listing before it, for COUNT: a period's set once
// per kind of period, a cycle of the calendar once per rule, a rule within the day from its BY lists.
#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
    std::string signature() const;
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
std::int64_t week_one(std::int64_t year, unsigned week_start);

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
    RuleCounts& counts(const std::string& signature);
    // Whether another cycle may be kept.
    bool room() { return cycles_ < kMaxCycles && ++cycles_; }

private:
    TextMap<RuleCounts> rules_;
    RuleCounts spare_;
    std::size_t cycles_ = 0;
};

std::uint64_t saturating(unsigned __int128 v);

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
    std::int64_t begins(std::int64_t k) const;

    // The period that holds `local` (its first, 0, for anything before it).
    std::int64_t period_of(std::int64_t local) const;

    // How many candidates come at or after the start and before `local`, counted without listing them; none when
    // the work ran out.
    std::optional<std::uint64_t> count_before(std::int64_t local, std::int64_t& work);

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
    std::int64_t next_open(std::int64_t k, std::int64_t last, std::int64_t& work);

private:
    static bool has(const std::vector<unsigned>& v, std::int64_t x);
    // The next listed value after x, or `end` (the next hour, minute or second above) when there is none.
    static std::int64_t next_in(const std::vector<unsigned>& v, std::int64_t x, std::int64_t end);

    bool hour_ok(std::int64_t tod) const { return !(rule_.freq < Rule::daily && rule_.by_hour) || has(rule_.hours, tod / 3600); }
    bool minute_ok(std::int64_t tod) const;
    bool second_ok(std::int64_t tod) const;
    bool time_ok(std::int64_t tod) const { return hour_ok(tod) && minute_ok(tod) && second_ok(tod); }

    bool year_day_ok(std::int64_t day, const CivilDate& c) const;
    // The day's week of its week-numbering year, counted from the start of that year and from its end.
    bool week_number_ok(std::int64_t day, const CivilDate& c) const;
    // The first days of week one of the years around weeks_year_ (the year before it to the one after next): a
    // year's days are looked at one after another, so its week starts are worked out once.
    mutable std::int64_t weeks_year_ = std::numeric_limits<std::int64_t>::min();
    mutable std::array<std::int64_t, 4> week_ones_{};

    // The month, day, week and year-day parts of a date (weekdays with an ordinal apart).
    bool calendar_ok(std::int64_t day, const CivilDate& c) const;

    bool date_ok(std::int64_t day) const;

    // Marks the days of [from, from + len) that are the n-th weekdays the rule names, counted within that span.
    void mark_nth(std::int64_t from, std::int64_t len);

    // The dates of period k (daily and longer; a sub-daily period's one date) into days_, each date looked at
    // costing one.
    void set(std::int64_t k, std::int64_t& work);

    // The dates of the period (daily and longer) that begins on day `from`.
    void set_from(std::int64_t from, std::int64_t& work);

    std::int64_t set_size() const;

    // The candidates within one sub-daily period: minutes × seconds of an hour, seconds of a minute, or the second.
    std::size_t sub_times() const;

    std::int64_t at(std::int64_t i) const;

    // The first index of the set (of n) whose candidate is at or after `local`.
    std::int64_t first_at_or_after(std::int64_t n, std::int64_t local) const;

    // The indices BYSETPOS picks out of a set of n, in order.
    const std::vector<std::int64_t>& chosen_of(std::int64_t n, std::int64_t& work);
    std::int64_t chosen_count(std::int64_t n, std::int64_t& work);

    // The candidates of period k in [lo, hi).
    std::uint64_t count_in(std::int64_t k, std::int64_t lo, std::int64_t hi, std::int64_t& work);

    // Candidates of one period of a rule of days or longer (k ≥ 1), counted once per kind of period: the kind
    // is all its set depends on (the year's length and its neighbours', the weekday it begins on, the month).
    std::int64_t period_size(std::int64_t k, std::int64_t& work);
    std::int64_t period_size_from(std::int64_t from, std::int64_t& work);

    // The first day of the period of absolute index a (a year, a month since year 0, a week, a day).
    std::int64_t day_of_index(std::int64_t a) const;
    // Candidates of the periods with absolute index below a, from a fixed origin of the calendar's cycle: the
    // cycle counted once per rule, its running totals kept every kMark periods.
    std::optional<unsigned __int128> below_index(std::int64_t a, std::int64_t calendar, std::int64_t& work);

    // Candidates of periods [1, p), counted: period by period within a cycle of the calendar, the cycle's total
    // once per rule and phase.
    std::optional<std::uint64_t> count_periods(std::int64_t p, std::int64_t& work);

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
    std::optional<std::uint64_t> periods_begun(std::int64_t a, std::int64_t b, std::int64_t& work);

    std::uint64_t full_day(std::int64_t day, std::int64_t& work);

    // Whether a period begins at local second t.
    bool begins_at(std::int64_t t) const { return floor_mod(t - base_, step_) == 0; }

    void ensure_hists(std::int64_t& work);

    // Periods begun within [lo, hi) seconds of a day (its date checked unless told otherwise).
    std::uint64_t in_day(std::int64_t day, std::int64_t lo, std::int64_t hi, std::int64_t& work, bool check_date = true);

    std::uint64_t in_hour(std::int64_t t, std::int64_t lo, std::int64_t hi, std::int64_t& work);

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
