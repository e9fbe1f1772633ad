// Fuzz target of the fal client's readers: ticket files and service answers. No input crashes them, an accepted
// ticket writes back to a text that reads as the same ticket, and a shortened answer stays within its bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "fal/fal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto t = kv::parse_ticket(text)) {
        auto again = kv::parse_ticket(kv::ticket_text(*t));
        // NaN never compares equal; the writer turns it into null, which is no ticket.
        if (t->usd == t->usd && (!again || !(*again == *t))) {
            std::fprintf(stderr, "fal: a ticket does not read back as itself\n");
            std::abort();
        }
    }
    if (auto v = kv::json::parse(text)) (void)kv::fal_result_url(*v);
    if (kv::text::is_valid_utf8(text) && kv::text::char_count(kv::fal_short_body(text)) > 600 + 12) {
        std::fprintf(stderr, "fal: a shortened answer is too long\n");
        std::abort();
    }
    (void)kv::base64_decode(text);
    return 0;
}
