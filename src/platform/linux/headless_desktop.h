#pragma once
// The desktop shell without a display: no windows and no tray icon; events go to the bridge's sink; the opener
// works through GIO; dialogs answer none; the run loop waits for exit while the async runtime's main-thread
// dispatcher runs the main-thread jobs.
#include <memory>

#include "platform/desktop.h"

namespace kv {

std::shared_ptr<Desktop> make_headless_desktop();

}  // namespace kv
