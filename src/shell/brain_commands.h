#pragma once
// The brain and spend commands whose work is built: brain_ready, brain_spending, spend_report.
#include "shell/command.h"

namespace kv {

cmd::Table brain_commands();

}  // namespace kv
