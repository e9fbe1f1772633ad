#pragma once
// The commands behind the keys card: set_secret stores or removes one key (and forwards it to the paired Mac in
// node mode); verify_secret tests an Anthropic or OpenAI key with one minimal request.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "shell/command.h"

namespace kv {

// How long set_secret waits for the Mac's answer.
inline std::chrono::seconds key_push_wait{90};
// Told to the pages once a node's save waits for the Mac: {"about": the secret's name, "bound_s": the wait}.
inline constexpr std::string_view kMacWaitEvent = "korvane://mac-wait";
// The time limit of verify_secret's one request.
inline std::chrono::milliseconds key_verify_timeout{20000};

// Sorts a provider's answer into a verdict: {"result":"ok"} or {"result":…, "detail":…}.
json::Json classify_provider_error(std::uint16_t status, std::string_view body);

cmd::Table key_commands();

}  // namespace kv
