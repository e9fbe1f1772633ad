#pragma once
// What rule-making needs around the brain call: a small sample of a source's answer, the two prompts, the
// reading of the brain's answer back into a rule, the distinct sources of the saved panels, and telling a chat
// message that asks for a panel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panels/engine.h"
#include "panels/records.h"

namespace kv::panels {

// What a sample's text may hold at most: a few dozen members show a source's shape, and the question is paid
// for at every rebuild.
inline constexpr std::size_t kSampleBytes = 24u << 10;

// The value with every array cut to its first 2 elements, every string to its first 80 characters and every
// object to its first 20 members, at every depth; a cut object holds a note "…" saying how many members it had.
// When the text would still pass `text_limit` (deep or wide values, long keys), objects keep fewer members and,
// past that, values below some depth become a note.
Answer shrink_sample(const Answer& value, std::size_t text_limit = kSampleBytes);
// The value's text, pretty-printed with a two-space indent.
std::string sample_text(const Answer& value);

// The question for one source: the phrase and the shrunk answer.
std::string rule_prompt(std::string_view phrase, const Answer& answer);

// A sample (already shrunk) with the number of its source among panel_sources.
using NumberedSample = std::pair<std::uint64_t, Answer>;
std::string sources_prompt(std::string_view phrase, const std::vector<NumberedSample>& samples);

// The rule in the brain's answer: the text from its first "{" to its last "}", read strictly. None when there
// is none or it does not read.
std::optional<Spec> parse_rule(std::string_view answer);

// The chosen source and its rule. The answer is read as a plain value first, so a repeated member counts with
// its last occurrence.
struct SourcedRule {
    std::uint64_t source = 0;
    Spec spec;
};
std::optional<SourcedRule> parse_sourced_rule(std::string_view answer);

// The distinct sources of the panels, in the order they first appear.
std::vector<PanelSource> panel_sources(const std::vector<Panel>& panels);

// The cleaned phrase, in lower case, when the chat message asks for a panel; none otherwise.
std::optional<std::string> panel_intent(std::string_view message);

}  // namespace kv::panels
