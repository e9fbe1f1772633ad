// korvane: the launcher and supervisor of the assistant's parts, and the meeting recorder.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>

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
    try {
        return kv::run(options);
    } catch (const std::exception& e) {
        std::cerr << "korvane: " << e.what() << '\n';
        return 101;
    }
}
