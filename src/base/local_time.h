#pragma once
// The local clock of the whole program: the machine's time zone and the conversions between instants (Unix
// seconds) and local dates and times, each with the offset in force at the instant in question. The zone is the
// one TZ names (a leading ":" dropped), else the system's, else UTC.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace kv {

struct LocalDateTime {
    int year = 1970;
    unsigned month = 1, day = 1;
    unsigned hour = 0, minute = 0, second = 0;
    bool operator==(const LocalDateTime&) const = default;
};

// What a local date and time is as an instant: exactly one, two (a clock set back passes it twice; `first` is the
// earlier) or none (a clock set forward skips it).
struct LocalInstants {
    enum Kind { one, two, none } kind = none;
    std::int64_t first = 0, second = 0;
};

class LocalZone {
public:
    // TZ when it names a zone, else the system's, else UTC; looked up afresh on every call.
    static LocalZone machine();
    // A zone of the database by name ("Europe/Moscow"); none when there is no such zone.
    static std::optional<LocalZone> named(std::string_view name);
    static LocalZone utc();

    std::string name() const;
    LocalDateTime to_local(std::int64_t unix_seconds) const;
    // Not a valid date (or time) gives none.
    LocalInstants to_instants(const LocalDateTime& local) const;
    // The instant only when the local time occurs exactly once.
    std::optional<std::int64_t> unique_instant(const LocalDateTime& local) const;
    // "15.03 09:05": day, month, hour and minute, two digits each.
    std::string day_month_time(std::int64_t unix_seconds) const;

private:
    explicit LocalZone(const date::time_zone* tz) : tz_(tz) {}
    const date::time_zone* tz_;
};

// The weekday of a date, 0 for Monday to 6 for Sunday; none for a date that does not exist.
std::optional<unsigned> weekday_of(int year, unsigned month, unsigned day);

// The current instant in whole Unix seconds.
std::int64_t unix_now();
// The same, 0 for a clock that reads before 1970: the unsigned form stored records keep.
std::uint64_t unix_now_clamped();

}  // namespace kv
