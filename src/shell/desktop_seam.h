#pragma once
// The page's own shell operations (dialogs, the opener, window handling) carried out by the desktop shell.
#include <memory>

#include "bridge/desktop.h"
#include "platform/desktop.h"

namespace kv {

// The bridge's view of the desktop shell. Dialog calls wait for the user's answer, so the bridge must run
// them off its own thread (a blocking-pool poster).
std::unique_ptr<bridge::Desktop> bridge_desktop(std::shared_ptr<Desktop> desktop);

}  // namespace kv
