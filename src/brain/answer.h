#pragma once
// Reading the runtime's final answer (the payload of the gateway's final response, or what its command-line tool
// prints): the reply text, the token counts and the model. The format is the runtime's own, so each looks in
// several places in a fixed order and tolerates what it does not find. Pure; any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "brain/backend.h"

namespace kv {

// The first non-blank string of result.payloads[0].text, reply, text, message, result.text, data.reply, trimmed;
// Failed when the text is not JSON, when "ok" is false (with error.message), or when none holds text.
std::expected<std::string, BrainError> parse_reply_text(std::string_view answer);
// The first "usage" whose input, output and cacheRead are not all 0, searched depth first with members in
// ascending key order; counts other than unsigned integers read as 0.
std::optional<Usage> parse_usage(const json::Value& answer);
// result.meta.agentMeta: "provider/model", or the model alone without a provider; none without a string model.
std::optional<std::string> parse_agent_meta(std::string_view answer);

// The reply both backends build from a final answer: the text (its failure fails the ask), the usage (three zeros
// when none), the model.
std::expected<BackendReply, BrainError> reply_from_answer(std::string_view answer, std::uint64_t took_ms);

}  // namespace kv
