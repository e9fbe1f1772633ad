// Fuzz target of the strict JSON reader: no input crashes it, and every accepted text writes back, in both
// forms, to a text that reads as the same value; the index of a text agrees with the reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/json_index.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "json: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

void check_round_trip(const kv::json::Json& dom, const kv::json::Result<std::string>& written) {
    if (!written) fail("an accepted text does not write back:", written.error().msg);
    auto again = kv::json::parse(*written);
    if (!again) fail("the written text does not read:", again.error().message());
    if (kv::json::to_json(*again) != dom) fail("the written text reads as another value:", *written);
}

// The index takes exactly what the reader takes and converts, and reads the same value out of it.
void check_index(std::string_view text, const kv::json::Result<kv::json::Value>& value) {
    std::optional<nlohmann::json> want;
    if (value) {
        if (auto sorted = kv::json::to_sorted(*value)) want = std::move(*sorted);
    }
    auto index = kv::json::Index::build(text);
    if (index && !want) fail("the index took a text the reader refuses:", text);
    if (!index && want) fail("the index refused a text the reader takes:", text);
    if (index && index->sorted(0) != *want) fail("the index read another value:", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = kv::json::parse(text);
    // A reader that asks for less nesting accepts a subset, and reads it the same.
    auto shallow = kv::json::parse(text, 3);
    check_index(text, value);
    if (kv::json::Index::build(text, 3) && !shallow) fail("a shallow index took what the shallow reader refused");
    if (!value) {
        if (shallow) fail("a shallow reader accepted what the full one refused");
        if (value.error().msg.empty()) fail("a refusal without a reason");
        return 0;
    }
    kv::json::Json dom = kv::json::to_json(*value);
    if (shallow && kv::json::to_json(*shallow) != dom) fail("the shallow reader read another value");
    check_round_trip(dom, kv::json::to_compact(dom));
    check_round_trip(dom, kv::json::to_pretty(dom));
    // The conversion the bridge makes of its arguments keeps the value too.
    if (kv::json::to_json(kv::json::from_json(dom)) != dom) fail("DOM conversion changed the value");
    return 0;
}
