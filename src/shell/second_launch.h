#pragma once
// A second launch while Korvane already runs: closing the window only hides it, so launching again is how a
// desktop user gets it back; a Korvane without a window is reached at its page's address.
#include <filesystem>
#include <string>

namespace kv {

struct RunningInstance {
    enum class Reached {
        none,   // nothing of ours answers there, for instance while it is still starting
        shown,  // its main window was asked to show and take the focus
        page,   // it runs without a window: `address` is its page's
    };
    Reached reached = Reached::none;
    std::string address;  // http://127.0.0.1:PORT/index.html#token=…, when `page`
};

// Finds the Korvane that holds this state folder through its bridge.json (whatever port this start was given) and
// asks it to show and focus its main window. Reached once it accepted the token read there.
RunningInstance reach_running_instance(const std::filesystem::path& state_dir);

// The one line (two for a page: the address on a line of its own, as a headless start prints it) that a second
// launch prints.
std::string second_launch_text(const RunningInstance& running);

}  // namespace kv
