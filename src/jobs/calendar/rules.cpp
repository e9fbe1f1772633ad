#include "jobs/calendar/rules.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kv::jobs::ical {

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
    numbers("BYYEARDAY", -366, 366, [&](int n) {
        if (n != 0) r.year_days[static_cast<std::size_t>(n + 366)] = r.by_year_day = true;
    });
    // A daily rule with days of the year is no rule RFC 5545 3.3.10 allows: its start alone, as libical reads it,
    // never every day.
    if (r.freq == Rule::daily && r.by_year_day) return std::nullopt;
    if (r.freq == Rule::weekly || r.freq == Rule::monthly) r.year_days = {}, r.by_year_day = false;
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

std::string Rule::signature() const {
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

std::int64_t week_one(std::int64_t year, unsigned week_start) {
    const std::int64_t jan1 = days_from_civil(year, 1, 1);
    const std::int64_t back = (weekday_of_day(jan1) + 7 - week_start) % 7;
    return back <= 3 ? jan1 - back : jan1 - back + 7;
}

RuleCounts& RuleBook::counts(const std::string& signature) {
    if (auto it = rules_.find(signature); it != rules_.end()) return it->second;
    if (rules_.size() >= kMaxCountedRules) {
        spare_ = RuleCounts{};
        return spare_;
    }
    return rules_[signature];
}

std::uint64_t saturating(unsigned __int128 v) {
    return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(v);
}

std::int64_t Candidates::begins(std::int64_t k) const {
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

std::int64_t Candidates::period_of(std::int64_t local) const {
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

std::optional<std::uint64_t> Candidates::count_before(std::int64_t local, std::int64_t& work) {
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

std::int64_t Candidates::next_open(std::int64_t k, std::int64_t last, std::int64_t& work) {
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

bool Candidates::has(const std::vector<unsigned>& v, std::int64_t x) {
    return std::binary_search(v.begin(), v.end(), static_cast<unsigned>(x));
}

std::int64_t Candidates::next_in(const std::vector<unsigned>& v, std::int64_t x, std::int64_t end) {
    auto it = std::upper_bound(v.begin(), v.end(), static_cast<unsigned>(x));
    return it == v.end() ? end : *it;
}

bool Candidates::minute_ok(std::int64_t tod) const {
    return !(rule_.freq < Rule::hourly && rule_.by_minute) || has(rule_.minutes, tod / 60 % 60);
}

bool Candidates::second_ok(std::int64_t tod) const {
    return !(rule_.freq < Rule::minutely && rule_.by_second) || has(rule_.seconds, tod % 60);
}

bool Candidates::year_day_ok(std::int64_t day, const CivilDate& c) const {
    const std::int64_t n = day - days_from_civil(c.year, 1, 1) + 1, len = leap_year(c.year) ? 366 : 365;
    return rule_.year_days[static_cast<std::size_t>(n + 366)] || rule_.year_days[static_cast<std::size_t>(n - len - 1 + 366)];
}

bool Candidates::week_number_ok(std::int64_t day, const CivilDate& c) const {
    if (weeks_year_ != c.year) {
        weeks_year_ = c.year;
        for (std::size_t i = 0; i < week_ones_.size(); ++i)
            week_ones_[i] = week_one(c.year - 1 + static_cast<std::int64_t>(i), rule_.week_start);
    }
    // The week-numbering year holding the day: the calendar year's, or the one before or after it.
    std::size_t y = 1;
    if (day < week_ones_[1]) y = 0;
    else if (day >= week_ones_[2]) y = 2;
    const std::int64_t one = week_ones_[y];
    const std::int64_t n = (day - one) / 7 + 1, weeks = (week_ones_[y + 1] - one) / 7;
    return rule_.week_numbers[static_cast<std::size_t>(n + 53)] ||
           rule_.week_numbers[static_cast<std::size_t>(n - weeks - 1 + 53)];
}

bool Candidates::calendar_ok(std::int64_t day, const CivilDate& c) const {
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

bool Candidates::date_ok(std::int64_t day) const {
    if (rule_.by_weekday && !rule_.weekdays[weekday_of_day(day)]) return false;
    if (!rule_.calendar_filters()) return true;
    return calendar_ok(day, civil_from_days(day));
}

void Candidates::mark_nth(std::int64_t from, std::int64_t len) {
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

void Candidates::set(std::int64_t k, std::int64_t& work) {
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

void Candidates::set_from(std::int64_t from, std::int64_t& work) {
    days_.clear();
    auto day_passes = [&](std::int64_t day) {
        --work;
        // The weekday first: it is the cheap part, and it turns most days away.
        if (rule_.by_day()) {
            const bool plain = rule_.by_weekday && rule_.weekdays[weekday_of_day(day)];
            const bool nth = !rule_.nth.empty() && nth_mark_[static_cast<std::size_t>(day - span_)];
            if (!plain && !nth) return false;
        }
        return calendar_ok(day, civil_from_days(day));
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

std::int64_t Candidates::set_size() const {
    if (unit_) return days_.empty() ? 0 : static_cast<std::int64_t>(sub_times());
    return static_cast<std::int64_t>(days_.size() * times_);
}

std::size_t Candidates::sub_times() const {
    switch (rule_.freq) {
        case Rule::hourly: return rule_.minutes.size() * rule_.seconds.size();
        case Rule::minutely: return rule_.seconds.size();
        default: return 1;
    }
}

std::int64_t Candidates::at(std::int64_t i) const {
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

std::int64_t Candidates::first_at_or_after(std::int64_t n, std::int64_t local) const {
    std::int64_t lo = 0, hi = n;
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (at(mid) < local) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

const std::vector<std::int64_t>& Candidates::chosen_of(std::int64_t n, std::int64_t& work) {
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

std::int64_t Candidates::chosen_count(std::int64_t n, std::int64_t& work) {
    if (rule_.positions.empty()) return n;
    auto [it, fresh] = counts_.chosen.try_emplace(n, 0);
    if (fresh) it->second = static_cast<std::int64_t>(chosen_of(n, work).size());
    return it->second;
}

std::uint64_t Candidates::count_in(std::int64_t k, std::int64_t lo, std::int64_t hi, std::int64_t& work) {
    set(k, work);
    const std::int64_t n = set_size();
    const std::int64_t a = first_at_or_after(n, lo), b = first_at_or_after(n, hi);
    if (b <= a) return 0;
    if (rule_.positions.empty()) return static_cast<std::uint64_t>(b - a);
    const std::vector<std::int64_t>& chosen = chosen_of(n, work);
    return static_cast<std::uint64_t>(std::lower_bound(chosen.begin(), chosen.end(), b) -
                                      std::lower_bound(chosen.begin(), chosen.end(), a));
}

std::int64_t Candidates::period_size(std::int64_t k, std::int64_t& work) {
    return period_size_from(rule_.freq == Rule::daily ? first_ + k * rule_.interval : floor_div(begins(k), kDay), work);
}

std::int64_t Candidates::period_size_from(std::int64_t from, std::int64_t& work) {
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

std::int64_t Candidates::day_of_index(std::int64_t a) const {
    switch (rule_.freq) {
        case Rule::yearly: return days_from_civil(a, 1, 1);
        case Rule::monthly: return days_from_civil(floor_div(a, 12), static_cast<unsigned>(floor_mod(a, 12)) + 1, 1);
        case Rule::weekly: return 7 * a + floor_mod(week0_, 7);
        default: return a;
    }
}

std::optional<unsigned __int128> Candidates::below_index(std::int64_t a, std::int64_t calendar, std::int64_t& work) {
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

std::optional<std::uint64_t> Candidates::count_periods(std::int64_t p, std::int64_t& work) {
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

std::optional<std::uint64_t> Candidates::periods_begun(std::int64_t a, std::int64_t b, std::int64_t& work) {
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

std::uint64_t Candidates::full_day(std::int64_t day, std::int64_t& work) {
    --work;
    if (!date_ok(day)) return 0;
    const std::int64_t phase = floor_mod(base_ - day * kDay, step_);
    if (auto it = counts_.day_begins.find(phase); it != counts_.day_begins.end()) return static_cast<std::uint64_t>(it->second);
    const std::uint64_t n = in_day(day, 0, kDay, work, false);
    if (counts_.day_begins.size() < 100000) counts_.day_begins.emplace(phase, static_cast<std::int64_t>(n));
    return n;
}

void Candidates::ensure_hists(std::int64_t& work) {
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

std::uint64_t Candidates::in_day(std::int64_t day, std::int64_t lo, std::int64_t hi, std::int64_t& work, bool check_date) {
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

std::uint64_t Candidates::in_hour(std::int64_t t, std::int64_t lo, std::int64_t hi, std::int64_t& work) {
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

}  // namespace kv::jobs::ical
