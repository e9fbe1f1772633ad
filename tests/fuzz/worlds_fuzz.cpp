// Fuzz target of the world store's readers (мир.json, character cards, event lines, кастинг.json): no input crashes them, and
// what they accept writes back to a text that reads as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "worlds/casting.h"
#include "worlds/store.h"

namespace {

template <class T>
void round_trip(const kv::json::Value& v) {
    auto r = T::decode(v);
    if (!r) return;
    auto text = kv::json::to_pretty(to_json(*r));
    auto again = text ? kv::json::parse(*text) : kv::json::Result<kv::json::Value>(std::unexpected(text.error()));
    auto back = again ? T::decode(*again) : decltype(r)(std::unexpected(again.error()));
    if (!back || !(*back == *r)) {
        std::fprintf(stderr, "worlds: a record does not read back as itself\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = kv::json::parse(text);
    if (!v) return 0;
    round_trip<kv::Settings>(*v);
    round_trip<kv::Character>(*v);
    round_trip<kv::Event>(*v);
    round_trip<kv::Style>(*v);
    round_trip<kv::Кастинг>(*v);
    return 0;
}
