#pragma once
// The panel and dashboard commands' thin bodies over src/panels, and the chat's real Panels.
#include <chrono>
#include <memory>

#include "panels/commands.h"
#include "panels/engine.h"
#include "shell/command.h"
#include "shell/services.h"

namespace kv {

// How long the panel commands wait; tests shorten them.
struct PanelWaits {
    std::chrono::milliseconds link{std::chrono::seconds(300)};  // the paired brain's rule before the local one
    std::chrono::milliseconds build{panels::kBuildLimit};       // a build's whole wait for the brain's rule
    panels::FetchOptions fetch;
    std::chrono::milliseconds dashboard_pause{300};  // for an old dashboard window to go before the new one
};

cmd::Table panel_commands(PanelWaits waits = {});

// What the chat's ask uses: the panel request test and building a panel from its phrase.
std::shared_ptr<Panels> make_panels(PanelWaits waits = {});

}  // namespace kv
