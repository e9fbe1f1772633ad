#pragma once
// The brain and spend commands whose work is built: spend_report.
#include "shell/command.h"

namespace kv {

cmd::Table brain_commands();

}  // namespace kv
