// Fuzz target of what the calendar reads from outside: a brain answer that may carry calendar changes, Google's
// event objects and their RFC 3339 times. Nothing crashes, and a time that reads writes back to the same instant.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "jobs/gcal.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "gcal: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto changes = kv::jobs::parse_calendar_changes(text);
    if (changes)
        for (const auto& c : *changes) (void)kv::jobs::describe_change(c, kv::LocalZone::utc());
    if (auto event = kv::json::parse(text)) {
        (void)kv::jobs::parse_event(*event);
        if (event->is_array())
            for (const auto& item : event->items) (void)kv::jobs::parse_event(item);
    }
    if (auto at = kv::jobs::parse_rfc3339(text)) {
        std::string back = kv::jobs::rfc3339_utc(*at);
        if (!back.empty() && kv::jobs::parse_rfc3339(back) != at) fail("a time does not read back");
    }
    return 0;
}
