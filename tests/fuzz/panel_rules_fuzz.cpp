// Fuzz target of the panel readers: a text read as a source's answer and put through a few fixed rules, and read
// as the brain's answer by both rule readers. No input may crash or throw; an accepted rule writes and reads back,
// and the panel list's reading of an answer through its index gives the same series as the parsed answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cmath>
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

// Two results of a rule alike: the same texts, and numbers equal or both not a number.
bool same(const std::expected<Series, PanelError>& a, const std::expected<Series, PanelError>& b) {
    if (!a || !b) return !a && !b && a.error().message() == b.error().message();
    if (a->labels != b->labels || a->values.size() != b->values.size()) return false;
    for (std::size_t i = 0; i < a->values.size(); ++i) {
        const double x = a->values[i], y = b->values[i];
        if (!(x == y && std::signbit(x) == std::signbit(y)) && !(std::isnan(x) && std::isnan(y))) return false;
    }
    return true;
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
    const auto index = kv::json::Index::build(text);
    if (auto value = kv::json::parse(text)) {
        if (auto answer = kv::json::to_sorted(*value)) {
            for (const Spec& spec : kRules) {
                auto series = apply_rule(spec, *answer);
                if (series && series->labels.size() != series->values.size()) fail("labels and values differ in number");
                if (!series && series.error().kind != PanelError::Kind::NoData) fail("a rule failed otherwise than NoData");
                if (index && !same(series, apply_rule(spec, *index))) fail("the index gave another series");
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
