#pragma once
// The two long-lived tasks of a started service. Each is given the generation of the start that spawned it and
// ends once that start is no longer in force (a stop, or a newer start).
#include <cstdint>
#include <memory>

#include "base/async.h"
#include "supervisor/component_supervisor.h"

namespace kv {

// Spawns, watches and restarts the service's process by its restart policy.
Task<void> component_run_loop(std::shared_ptr<ComponentSupervisor> sv, std::shared_ptr<Component> c,
                              std::uint64_t generation);

// Probes the running service every interval and writes the outcome into its status.
Task<void> health_loop(std::shared_ptr<ComponentSupervisor> sv, std::shared_ptr<Component> c,
                       std::uint64_t generation);

// Waits `d`, or less when a start or stop wakes the component; true when the start is still in force.
Task<bool> pause_while_current(Component& c, std::uint64_t generation, std::chrono::steady_clock::duration d);

}  // namespace kv
