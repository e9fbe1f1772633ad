#include "base/local_time.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include <date/tz.h>
#include <fmt/format.h>

namespace kv {

namespace {

using Seconds = std::chrono::seconds;

const date::time_zone* utc_zone() {
    static const date::time_zone* utc = date::locate_zone("UTC");
    return utc;
}

const date::time_zone* find_zone(std::string_view name) {
    if (name.empty()) return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool valid(const LocalDateTime& t) {
    date::year_month_day ymd{date::year{t.year}, date::month{t.month}, date::day{t.day}};
    return ymd.ok() && t.hour < 24 && t.minute < 60 && t.second < 60;
}

date::local_seconds local_seconds_of(const LocalDateTime& t) {
    date::year_month_day ymd{date::year{t.year}, date::month{t.month}, date::day{t.day}};
    return date::local_days{ymd} + std::chrono::hours(t.hour) + std::chrono::minutes(t.minute) + Seconds(t.second);
}

}  // namespace

LocalZone LocalZone::machine() {
    // The date library's own guess at the zone ignores TZ.
    if (const char* tz = std::getenv("TZ")) {
        std::string_view name = tz;
        if (name.starts_with(':')) name.remove_prefix(1);
        if (const date::time_zone* z = find_zone(name)) return LocalZone(z);
    }
    try {
        return LocalZone(date::current_zone());
    } catch (const std::exception&) {
        return utc();
    }
}

std::optional<LocalZone> LocalZone::named(std::string_view name) {
    if (const date::time_zone* z = find_zone(name)) return LocalZone(z);
    return std::nullopt;
}

LocalZone LocalZone::utc() { return LocalZone(utc_zone()); }

std::string LocalZone::name() const { return std::string(tz_->name()); }

LocalDateTime LocalZone::to_local(std::int64_t unix_seconds) const {
    date::sys_seconds at{Seconds(unix_seconds)};
    date::local_seconds local = tz_->to_local(at);
    date::local_days day = date::floor<date::days>(local);
    date::year_month_day ymd{day};
    date::hh_mm_ss<Seconds> time{local - day};
    return LocalDateTime{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                         static_cast<unsigned>(ymd.day()), static_cast<unsigned>(time.hours().count()),
                         static_cast<unsigned>(time.minutes().count()), static_cast<unsigned>(time.seconds().count())};
}

LocalInstants LocalZone::to_instants(const LocalDateTime& local) const {
    if (!valid(local)) return {};
    date::local_seconds at = local_seconds_of(local);
    date::local_info info = tz_->get_info(at);
    std::int64_t base = at.time_since_epoch().count();
    switch (info.result) {
        case date::local_info::unique: return {LocalInstants::one, base - info.first.offset.count(), 0};
        case date::local_info::ambiguous:
            return {LocalInstants::two, base - info.first.offset.count(), base - info.second.offset.count()};
        default: return {};
    }
}

std::optional<std::int64_t> LocalZone::unique_instant(const LocalDateTime& local) const {
    LocalInstants r = to_instants(local);
    if (r.kind != LocalInstants::one) return std::nullopt;
    return r.first;
}

std::string LocalZone::day_month_time(std::int64_t unix_seconds) const {
    LocalDateTime t = to_local(unix_seconds);
    return fmt::format("{:02}.{:02} {:02}:{:02}", t.day, t.month, t.hour, t.minute);
}

std::optional<unsigned> weekday_of(int year, unsigned month, unsigned day) {
    date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
    if (!ymd.ok()) return std::nullopt;
    // The library counts from Sunday.
    return (date::weekday{date::sys_days{ymd}}.c_encoding() + 6) % 7;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<Seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint64_t unix_now_clamped() {
    std::int64_t s = unix_now();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace kv
