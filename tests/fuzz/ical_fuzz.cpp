// Fuzz target of the iCal reader with the clock and the zone fixed: no feed crashes it or makes it run without
// bound, every occurrence ends at or after its start, and the day's lines are no more than the occurrences and
// within their own bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "jobs/calendar/calendar.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ical: %s\n", what);
    std::abort();
}

// Wednesday 2024-06-12 11:00 in Berlin, a zone with clock changes.
constexpr std::int64_t kNow = 1718182800;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kv::LocalZone zone = *kv::LocalZone::named("Europe/Berlin");
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto events = kv::jobs::parse_ics(text, kNow, zone);
    if (events.size() > kv::jobs::kMaxOccurrences) fail("more occurrences than the bound");
    std::size_t bytes = 0;
    for (const auto& e : events) bytes += sizeof(e) + e.summary.size();
    if (bytes > kv::jobs::kMaxOccurrenceBytes + sizeof(kv::jobs::IcsEvent) + size)
        fail("more bytes of occurrences than the bound");
    for (const auto& e : events)
        if (e.end < e.start) fail("an occurrence ends before it starts");
    auto lines = kv::jobs::events_today(events, kNow, zone);
    if (lines.size() > events.size()) fail("more lines than occurrences");
    if (lines.size() > kv::jobs::kMaxTodayLines + 1) fail("more of today's lines than the bound");
    std::size_t today = 0;
    for (const auto& l : lines) today += l.size();
    if (today > kv::jobs::kMaxTodayBytes + 100) fail("more bytes of today's lines than the bound");
    return 0;
}
