#pragma once
// A second launch while Korvane already runs: closing the window only hides it, so launching again is how a
// desktop user gets it back.
#include <filesystem>

namespace kv {

// Asks the Korvane that holds this state folder (found through its bridge.json, whatever port this start was
// given) to show and focus its main window; true when it accepted our token. False when nothing of ours answers
// there, for instance while it is still starting.
bool show_running_instance(const std::filesystem::path& state_dir);

}  // namespace kv
