#pragma once
// Joining this node to a brain that shows a pairing code.
#include <expected>
#include <string>

#include "base/async.h"
#include "base/json.h"
#include "linkrt/runtime.h"

namespace kv::linkrt {

inline constexpr std::string_view kPairBroken = "сопряжение оборвалось на полуслове";
inline constexpr std::string_view kPairSilent = "мозг не ответил при сопряжении";

struct PairingLimits {
    Duration connect = std::chrono::seconds(15);  // name, TCP and the WebSocket upgrade
    Duration message = std::chrono::seconds(30);  // each message sent or read
};

// The brain's trusted entry as a DeviceView, or the first failure's text. Trust list and settings are saved
// before the link is raised, so a failure there is returned with both already kept.
Task<std::expected<json::Json, std::string>> join(LinkRuntime& runtime, std::string host, std::string code,
                                                  PairingLimits limits = {});

}  // namespace kv::linkrt
