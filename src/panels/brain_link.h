#pragma once
// What the panels and dashboards need of the link to the paired brain machine. The shell implements it over its
// link runtime; every call blocks its caller for at most the wait it names, and none holds a lock across it.
#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"

namespace kv::panels {

class BrainLink {
public:
    virtual ~BrainLink() = default;
    // The brain agent's answer within `limit`; none at once without an online channel, or none after the limit.
    virtual std::optional<std::string> ask_agent(const std::string& question, std::chrono::milliseconds limit) = 0;
    // A named state of the brain; none without an online channel or when no readable answer came in time.
    virtual std::optional<json::Json> state(const std::string& name) = 0;
    // A request sent only while online, its reply awaited at most `wait`; none otherwise. A request that was
    // sent stays queued when the wait ends.
    virtual std::optional<std::string> push(const std::string& kind, const json::Json& payload,
                                            std::chrono::seconds wait) = 0;
};

}  // namespace kv::panels
