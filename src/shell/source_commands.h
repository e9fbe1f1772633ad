#pragma once
// The calendar commands' thin bodies: the work is the jobs library's Google calendar client.
#include "shell/command.h"

namespace kv {

// `calendar_upcoming` and `calendar_change`.
cmd::Table source_commands();

}  // namespace kv
