#include "jobs/calendar/rules.h"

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

}  // namespace kv::jobs::ical
