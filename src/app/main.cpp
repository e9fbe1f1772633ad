// korvane: the launcher and supervisor of the assistant's parts, and the meeting recorder.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

#include "platform/linux/desktop_common.h"
#include "shell/app.h"
#include "shell/options.h"

int main(int argc, char** argv) {
    // Read before anything else, so that --help or a mistyped option never touches the state folder.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    kv::CommandLine line = kv::parse_command_line(args);
    if (line.exit_code) {
        (line.to_stderr ? std::cerr : std::cout) << line.text << std::flush;
        return *line.exit_code;
    }
    kv::RunOptions options = line.run;
    // Without a display there is no window to show.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) options.headless = true;
    // The page is drawn in software (the view never asks for GL layers), so WebKit's DMA-BUF renderer only
    // sets up GPU buffers nobody uses: without it the window's process keeps about 5 MB less. Before any
    // thread starts; the programs the opener starts do not inherit it.
    if (!options.headless) kv::linux_desktop::set_own_variable("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    try {
        return kv::run(options);
    } catch (const std::exception& e) {
        std::cerr << "korvane: " << e.what() << '\n';
        return 101;
    }
}
