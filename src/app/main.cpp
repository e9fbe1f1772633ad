// korvane: the launcher and supervisor of the assistant's parts, and the meeting recorder.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>

#include "platform/linux/desktop_common.h"
#include "shell/app.h"

int main(int argc, char** argv) {
    kv::RunOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version") {
            std::cout << kv::kAppVersion << '\n';
            return 0;
        }
        if (arg == "--headless") options.headless = true;
    }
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
