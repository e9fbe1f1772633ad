#pragma once
// A feed whose first event is too costly to read within a small bound of work (a second-by-second rule begun in year
// 1000, counted to its end), and whose second is a plain lunch on the test's day: what a reader must name and what it
// must still read after it.
#include <cstdint>
#include <string_view>

#include "base/local_time.h"

namespace kv::testing {

inline constexpr std::string_view kCostlyFeed =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
    "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:10000101T120000\r\nDURATION:PT1S\r\n"
    "RRULE:FREQ=SECONDLY;INTERVAL=87;BYMONTH=6;BYHOUR=12;COUNT=100000000\r\nSUMMARY:Сверка\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:b\r\nDTSTART:20240612T150000\r\nSUMMARY:Обед\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// The feed's day, noon in Moscow (its times are floating, read in the local zone the test sets).
inline std::int64_t costly_feed_now() {
    return *LocalZone::named("Europe/Moscow")->unique_instant({2024, 6, 12, 12, 0, 0});
}

}  // namespace kv::testing
