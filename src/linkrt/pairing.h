#pragma once
// Joining this node to a brain that shows a pairing code.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/json.h"
#include "linkrt/runtime.h"

namespace kv::linkrt {

inline constexpr std::string_view kPairBroken = "сопряжение оборвалось на полуслове";
inline constexpr std::string_view kPairSilent = "мозг не ответил при сопряжении";

inline constexpr std::string_view kPairBinary = "мозг прислал при сопряжении двоичное сообщение";
inline constexpr std::string_view kPairTooLong = "мозг прислал при сопряжении слишком длинное сообщение";

struct PairingLimits {
    Duration connect = std::chrono::seconds(15);  // name, TCP and the WebSocket upgrade
    Duration message = std::chrono::seconds(30);  // each message sent or read, from its start to its end
    Duration exchange = std::chrono::seconds(60);  // everything from the first connect to the last message
};

// The largest pairing message taken from the brain: each is a short record of a few hundred bytes.
inline constexpr std::size_t kPairMessageMax = 8 * 1024;

// The address field as typed, trimmed: a host ("192.168.1.20", "studio.local", a bare IPv6 address) or one with
// the brain's link port after it, "host:port" or "[v6 address]:port", as the mailbox field takes it. The failure
// is the Russian text of what is wrong with the port or the brackets.
struct BrainAddress {
    std::string host;
    std::optional<std::uint16_t> port;  // the link port typed; pairing goes to the port after it
    bool operator==(const BrainAddress&) const = default;
};
std::expected<BrainAddress, std::string> parse_brain_address(std::string_view typed);

// The brain's trusted entry as a DeviceView, or the first failure's text. Trust list and settings are saved
// before the link is raised, so a failure there is returned with both already kept.
Task<std::expected<json::Json, std::string>> join(LinkRuntime& runtime, std::string host, std::string code,
                                                  PairingLimits limits = {});

}  // namespace kv::linkrt
