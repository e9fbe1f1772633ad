#include "base/local_time.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;

namespace {

LocalZone zone(const char* name) {
    auto z = LocalZone::named(name);
    EXPECT_TRUE(z) << name << ": the tzdata package holds the zones";
    return z ? *z : LocalZone::utc();
}

}  // namespace

TEST(LocalTime, LocalTimesAndTheirInstantsAcrossClockChanges) {
    struct Row {
        const char* zone;
        LocalDateTime local;
        LocalInstants::Kind kind;
        std::int64_t first, second;
    };
    const Row rows[] = {
        {"Europe/Moscow", {2024, 6, 1, 12, 0, 0}, LocalInstants::one, 1717232400, 0},
        {"Europe/Moscow", {2024, 12, 31, 23, 59, 59}, LocalInstants::one, 1735678799, 0},
        {"Europe/Berlin", {2024, 3, 31, 2, 30, 0}, LocalInstants::none, 0, 0},
        {"Europe/Berlin", {2024, 3, 31, 3, 0, 0}, LocalInstants::one, 1711846800, 0},
        {"Europe/Berlin", {2024, 10, 27, 2, 30, 0}, LocalInstants::two, 1729989000, 1729992600},
        {"America/Sao_Paulo", {2018, 11, 4, 0, 0, 0}, LocalInstants::none, 0, 0},
        {"America/Sao_Paulo", {2018, 11, 4, 1, 0, 0}, LocalInstants::one, 1541300400, 0},
        {"America/Havana", {2023, 11, 5, 0, 0, 0}, LocalInstants::two, 1699156800, 1699160400},
        {"America/Havana", {2023, 11, 5, 0, 30, 0}, LocalInstants::two, 1699158600, 1699162200},
        // Not a date or a time.
        {"UTC", {2023, 2, 29, 0, 0, 0}, LocalInstants::none, 0, 0},
        {"UTC", {2023, 13, 1, 0, 0, 0}, LocalInstants::none, 0, 0},
        {"UTC", {2023, 1, 1, 24, 0, 0}, LocalInstants::none, 0, 0},
        {"UTC", {2023, 1, 1, 0, 60, 0}, LocalInstants::none, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}-{}-{} {}:{}", row.zone, row.local.year, row.local.month, row.local.day,
                                 row.local.hour, row.local.minute));
        LocalZone z = zone(row.zone);
        LocalInstants got = z.to_instants(row.local);
        EXPECT_EQ(got.kind, row.kind);
        if (row.kind != LocalInstants::none) { EXPECT_EQ(got.first, row.first); }
        if (row.kind == LocalInstants::two) { EXPECT_EQ(got.second, row.second); }
        EXPECT_EQ(z.unique_instant(row.local).has_value(), row.kind == LocalInstants::one);
        // Every instant it gives reads back as the same local time.
        if (row.kind != LocalInstants::none) { EXPECT_EQ(z.to_local(got.first), row.local); }
        if (row.kind == LocalInstants::two) { EXPECT_EQ(z.to_local(got.second), row.local); }
    }
}

TEST(LocalTime, TheOffsetInForceAtEachInstant) {
    LocalZone berlin = zone("Europe/Berlin");
    // 00:59:59 UTC on the day of the spring change is 01:59:59 local; a second later it is 03:00.
    EXPECT_EQ(berlin.to_local(1711846799), (LocalDateTime{2024, 3, 31, 1, 59, 59}));
    EXPECT_EQ(berlin.to_local(1711846800), (LocalDateTime{2024, 3, 31, 3, 0, 0}));
    EXPECT_EQ(berlin.day_month_time(1711846800), "31.03 03:00");
    EXPECT_EQ(zone("Europe/Moscow").day_month_time(1704067200), "01.01 03:00");
    EXPECT_EQ(zone("America/Sao_Paulo").to_local(1541300400).hour, 1u);
    EXPECT_EQ(LocalZone::utc().to_local(-1), (LocalDateTime{1969, 12, 31, 23, 59, 59}));
}

TEST(LocalTime, WeekdaysCountFromMonday) {
    EXPECT_EQ(weekday_of(2024, 1, 1), 0u);   // a Monday
    EXPECT_EQ(weekday_of(2018, 11, 4), 6u);  // a Sunday
    EXPECT_EQ(weekday_of(2024, 2, 29), 3u);
    EXPECT_EQ(weekday_of(2023, 2, 29), std::nullopt);
}

TEST(LocalTime, TheMachinesZoneIsTheOneTzNamesElseTheSystemsElseUtc) {
    {
        EnvGuard tz("TZ", "Europe/Moscow");
        EXPECT_EQ(LocalZone::machine().name(), "Europe/Moscow");
    }
    {
        EnvGuard tz("TZ", ":America/Havana");
        EXPECT_EQ(LocalZone::machine().name(), "America/Havana");
    }
    for (const char* not_a_zone : {"Nowhere/Atlantis", "", "MSK-3"}) {
        SCOPED_TRACE(not_a_zone);
        EnvGuard tz("TZ", not_a_zone);
        std::string name = LocalZone::machine().name();
        EnvGuard unset("TZ", std::nullopt);
        EXPECT_EQ(name, LocalZone::machine().name());
    }
    EXPECT_FALSE(LocalZone::named("Nowhere/Atlantis"));
}
