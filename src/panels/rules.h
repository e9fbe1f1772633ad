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
// One source's block of that question: its number and its sample's text.
std::string source_block(std::uint64_t number, const Answer& sample);

// The least part of the question a source's sample is cut to: a few of its top members.
inline constexpr std::size_t kSourceSampleFloor = 160;

// The sources' blocks share kSampleBytes of the question however many sources there are: each is cut to an equal
// part (at least kSourceSampleFloor) and counted as written, and once what is left holds no further block the
// sources after are left out, so the question stays within what the brain is asked at any count.
class SourcesRoom {
public:
    explicit SourcesRoom(std::size_t sources);
    // Whether another source's block may still fit.
    bool open() const { return left_ >= kSourceSampleFloor; }
    // The source's sample cut to its part and taken from what is left; none when its block does not fit.
    std::optional<Answer> take(std::uint64_t number, const Answer& answer);

private:
    std::size_t share_;
    std::size_t left_ = kSampleBytes;
};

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
