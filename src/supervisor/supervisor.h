#pragma once
// What the application shell and its commands use of the component supervisor. The methods block: callers run
// them on the blocking pool (a command body, a spawn_blocking job), never on a runtime worker. The run and health
// loops behind them are tasks of the runtime.
#include <expected>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "settings/config.h"
#include "supervisor/manifest.h"

namespace kv {

// One message of the supervisor's broadcast channel as its JSON form ({"type":"status",…} or {"type":"log",…}),
// which is also the payload of the interface event "korvane://event".
using SupervisorEvent = json::Json;
// Room of the supervisor's event channel; a receiver further behind is told how many it missed.
inline constexpr std::size_t kSupervisorEventRoom = 256;

class Supervisor {
public:
    virtual ~Supervisor() = default;
    // A receiver of every event sent after the call.
    virtual Broadcast<SupervisorEvent>::Receiver subscribe() = 0;
    virtual json::Json snapshot() = 0;  // ComponentView list in start order
    virtual std::expected<json::Json, std::string> logs(const std::string& id) = 0;  // LogLine list, oldest first
    virtual std::expected<void, std::string> apply_mode(const std::vector<Manifest>& manifests, Mode mode) = 0;
    virtual void stop_all() = 0;
    virtual void refresh_probes() = 0;
    virtual std::expected<void, std::string> start(const std::string& id) = 0;
    virtual std::expected<void, std::string> stop(const std::string& id) = 0;
    virtual std::expected<void, std::string> install(const std::string& id) = 0;
};

}  // namespace kv
