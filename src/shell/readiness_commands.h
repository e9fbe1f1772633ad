#pragma once
// What the chosen mode needs beyond its components, for the screens that say what is missing before it is missed:
// which engine will transcribe the next recording, whether a Mac is paired and whether the agent runtime is there.
#include "shell/command.h"

namespace kv {

cmd::Table readiness_commands();

}  // namespace kv
