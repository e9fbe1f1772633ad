#pragma once
// The answer of the chat's question, whichever way it was answered (a panel built, the paired brain, the local
// router): the text shown, who answered, what the cost was counted by, why this way, how long it took and what it
// cost. The fixed texts and labels of each way are made here, once.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"
#include "brain/router.h"

namespace kv {

struct AskResult {
    std::string text;
    std::string model;      // a model name, or the label of the Mac or of panels
    std::string billed_as;  // a tier's model id, or a fixed label
    std::string reason;
    std::uint64_t took_ms = 0;  // 0 where it is not measured
    double cost = 0;            // dollars; 0 where nothing was paid
    bool operator==(const AskResult&) const = default;
};

// {"text","model","billed_as","reason","took_ms","cost"} in this order.
json::Json ask_result_json(const AskResult& r);

// The status line of a node whose link has no channel.
inline constexpr std::string_view kNoChannelLine = "канал не поднят";

// A panel request: the name of the panel built, or the panel operation's error text.
AskResult panel_answer(const std::expected<std::string, std::string>& built);
// The Mac's answer text.
AskResult mac_answer(std::string text);
// Node mode without an answer from the Mac: "Мак не ответил. Связь: {}." with the link's status line.
AskResult mac_silent(std::string_view status_line);
// The local router's answer; when a brain is paired the text says the Mac was not there.
AskResult local_answer(BrainAnswer answer, bool paired);

// The chat's local ask on the calling thread (the blocking pool): session "main", a foreground task that wants
// neither tools nor the strong tier, source chat, each piece to `on_delta`. Fails with the router's error text,
// or with the text of the ask that broke off.
std::expected<AskResult, std::string> ask_locally(Router& router, const std::string& text, bool paired,
                                                  const DeltaSink& on_delta);

}  // namespace kv
