// korvane: the launcher and supervisor of the assistant's parts, and the meeting recorder.
#include <malloc.h>

#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "platform/linux/desktop_common.h"
#include "shell/app.h"
#include "shell/options.h"

int main(int argc, char** argv) {
    // Read before anything else, so that --help or a mistyped option never touches the state folder.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    kv::CommandLine line = kv::parse_command_line(args);
    if (line.exit_code) {
        kv::log::write_lines(line.to_stderr ? kv::log::Level::Warn : kv::log::Level::Info, "korvane", line.text);
        return *line.exit_code;
    }
    kv::RunOptions options = line.run;
    // Without a display there is no window to show.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) options.headless = true;
    // Before any thread starts; the programs the opener starts do not inherit them.
    if (!options.headless) kv::linux_desktop::set_webview_variables();
    // A couple of dozen threads, most of them waiting: each would get a malloc arena of its own, whose pages
    // stay resident for a few small allocations. Two arenas serve them as well.
    ::mallopt(M_ARENA_MAX, 2);
    try {
        return kv::run(options);
    } catch (const std::exception& e) {
        kv::log::warn("korvane", std::string("korvane: ") + e.what());
        return 101;
    }
}
