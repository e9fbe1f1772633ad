// Fuzz target of the shoot record reader (ход.json of a clip folder): no input crashes it, and an accepted record
// writes back to a text that reads as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "video/shoot_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto h = kv::Ход::from_json(text);
    if (!h) return 0;
    auto written = h->to_json();
    if (!written) return 0;  // a text that is not UTF-8 is refused by the writer, never written half
    auto again = kv::Ход::from_json(*written);
    if (!again || !(*again == *h)) {
        std::fprintf(stderr, "shoot record: a record does not read back as itself\n");
        std::abort();
    }
    return 0;
}
