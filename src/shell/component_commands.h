#pragma once
// The component screen's commands over the supervisor, and the two start facts kept in the state:
// components, component_logs, load_error, safe_mode, start/stop/restart_component, refresh_probes, set_mode,
// start_mode, stop_all, install_component.
#include "shell/command.h"

namespace kv {

cmd::Table component_commands();

}  // namespace kv
