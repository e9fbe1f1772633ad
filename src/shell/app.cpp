#include "shell/app.h"

#include <iostream>

#include "platform/linux/headless_desktop.h"
#include "shell/setup.h"

namespace kv {

int run(const RunOptions& options) {
    auto started = start_up(StartupHooks::standard());
    if (!started) {
        std::cerr << started.error() << '\n';
        return 101;
    }
    return build_app(options, std::move(*started));
}

int build_app(const RunOptions&, Started started) {
    // Only the headless frame exists so far; the window frame takes over when there is a display.
    std::shared_ptr<Desktop> desktop = make_headless_desktop();
    auto app = setup_app(desktop, started);
    if (!app) {
        std::cerr << "Korvane не запустилась: " << app.error() << '\n';
        return 101;
    }
    // Ends through the tray's quit or a terminate request; the exit handler disarms the crash guard.
    return desktop->run();
}

}  // namespace kv
