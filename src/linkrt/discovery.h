#pragma once
// Brains announced on the local network: a browse for the brain's service type for a fixed time, one entry per
// IPv4 address, the first one resolved winning.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "platform/mdns.h"

namespace kv::linkrt {

inline constexpr std::string_view kBrainService = "_korvane._tcp.local.";

struct FoundBrain {
    std::string name;  // the instance name up to its first '.'
    std::string host;  // one IPv4 address, dotted decimal
    std::uint16_t port = 0;
    std::optional<std::string> code;  // the announced pairing code
    bool operator==(const FoundBrain&) const = default;
};

using BrowserFactory = std::function<std::expected<std::unique_ptr<MdnsBrowser>, std::string>()>;
using DiscoverResult = std::expected<std::vector<FoundBrain>, std::string>;
// What the runtime and the link commands call: a blocking browse of the given length.
using Discover = std::function<DiscoverResult(Duration budget)>;

// Blocks for up to the budget. Fails only when the browser or the browse cannot be started.
DiscoverResult discover_brains(Duration budget, const BrowserFactory& start = start_mdns_browser);
// The entry one resolved service gives, if any.
std::optional<FoundBrain> found_brain(const MdnsService& service);

json::Json to_json(const FoundBrain& brain);
json::Json to_json(const std::vector<FoundBrain>& brains);

}  // namespace kv::linkrt
