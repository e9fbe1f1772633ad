// Fuzz target of the panel readers: a text read as a source's answer and put through a few fixed rules, and read
// as the brain's answer by both rule readers. No input may crash or throw; an accepted rule writes and reads back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "panels/engine.h"
#include "panels/rules.h"

namespace {

using namespace kv::panels;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "panel-rules: %s\n", what);
    std::abort();
}

void check_rule(const Spec& spec) {
    auto text = kv::json::to_compact(spec.to_json());
    if (!text) fail("an accepted rule does not write");
    auto again = Spec::from_json(*text);
    if (!again || !(*again == spec)) fail("a written rule reads back different");
}

const Spec kRules[] = {
    {Shape::line, "t", "", "", "", "", {}},
    {Shape::bars, "t", "data.0.rows", "name", "v", "", {}},
    {Shape::number, "t", "total", "", "a.1", "", {}},
    {Shape::line, "t", "", "", "", "", {{"a", "x.y"}, {"b", "0"}}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = kv::json::parse(text)) {
        if (auto answer = kv::json::to_sorted(*value)) {
            for (const Spec& spec : kRules) {
                auto series = apply_rule(spec, *answer);
                if (series && series->labels.size() != series->values.size()) fail("labels and values differ in number");
                if (!series && series.error().kind != PanelError::Kind::NoData) fail("a rule failed otherwise than NoData");
            }
            (void)sample_text(shrink_sample(*answer));
            (void)value_number(*answer);
        }
    }
    if (auto rule = parse_rule(text)) check_rule(*rule);
    if (auto sourced = parse_sourced_rule(text)) check_rule(sourced->spec);
    (void)panel_intent(text);
    return 0;
}
