#pragma once
// The component screen's commands over the supervisor, and the two start facts kept in the state:
// components, component_logs, load_error, manifests_folder, safe_mode, start/stop/restart_component, refresh_probes, set_mode,
// start_mode, stop_all, detect_hardware, install_component.
#include <chrono>
#include <functional>

#include "settings/process_path.h"
#include "shell/command.h"
#include "supervisor/hardware.h"

namespace kv {

struct ComponentCommandOptions {
    // What "Починить" waits between the stop and the start, so the old process has let go of its port.
    std::chrono::steady_clock::duration restart_pause = std::chrono::seconds(2);
    // Brings the PATH up to date before the install probes run (a program installed meanwhile is found).
    std::function<void()> refresh_path = refresh_path_from_registry;
    // Where the hardware probe reads this machine.
    HardwareSources hardware;
};

cmd::Table component_commands(ComponentCommandOptions options = {});

}  // namespace kv
