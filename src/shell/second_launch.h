#pragma once
// A second launch while Korvane already runs: closing the window only hides it, so launching again is how a
// desktop user gets it back.
#include <filesystem>

namespace kv {

// When the interface port is held by a running Korvane of this state folder (its bridge.json names that port
// and the bridge there answers with that token), asks it to show and focus its main window and returns true.
// False when nothing of ours answers there: the caller starts as usual (and reports a port held by another
// program as before).
bool show_running_instance(const std::filesystem::path& state_dir);

}  // namespace kv
