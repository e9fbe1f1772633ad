#pragma once
// The page's own shell operations (dialogs, the opener, window handling) carried out by the desktop shell.
#include <memory>
#include <string_view>

#include "bridge/desktop.h"
#include "platform/desktop.h"

namespace kv {

// The answer of a file dialog asked for where no dialog can be shown (Korvane started without a screen).
inline constexpr std::string_view kNoFileDialog = "выбрать файл можно только в окне Korvane, а она запущена без экрана";

// The bridge's view of the desktop shell. Dialog calls wait for the user's answer, so the bridge must run
// them off its own thread (a blocking-pool poster).
std::unique_ptr<bridge::Desktop> bridge_desktop(std::shared_ptr<Desktop> desktop);

}  // namespace kv
