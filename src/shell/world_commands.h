#pragma once
// The worlds screen's commands: thin bodies over the world store's commands.
#include "shell/command.h"

namespace kv {

cmd::Table world_commands();

}  // namespace kv
