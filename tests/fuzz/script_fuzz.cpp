// Fuzz target of the clip script readers: the brain's answer through the answer reader (with its repair of
// cut-off answers) and the script reader. No input crashes them, and an accepted script writes back to a text
// that reads as the same script.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "video/director.h"
#include "video/script.h"

namespace {

void round_trip(const kv::Script& s) {
    auto text = s.to_json();
    if (!text) return;  // texts that are not UTF-8 are refused by the writer, never written half
    auto again = kv::Script::from_json(*text);
    if (!again || !(*again == s)) {
        std::fprintf(stderr, "script: a script does not read back as itself\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto s = kv::parse_script_answer(text)) {
        if (s->shots.empty()) {
            std::fprintf(stderr, "script: an answer gave a script without shots\n");
            std::abort();
        }
        round_trip(*s);
    }
    if (auto s = kv::Script::from_json(text)) round_trip(*s);
    return 0;
}
