#pragma once
// The panel commands' thin bodies over src/panels.
#include "panels/engine.h"
#include "shell/command.h"

namespace kv {

cmd::Table panel_commands(panels::FetchOptions fetch = {});

}  // namespace kv
