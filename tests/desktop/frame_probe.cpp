// korvane-frame-probe ROOT TOKEN STATE_DIR: the application's window frame on its own, for the smoke test
// while the full program has no frame of its own yet: the main window from the application context on the
// given page, close to hide, the global shortcut that hides a focused window and brings up any other, the
// tray. Ends with code 0 on SIGTERM.
#include <cstdio>
#include <string>

#include "ui/window_frame.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: korvane-frame-probe ROOT TOKEN STATE_DIR\n");
        return 2;
    }
    auto context = kv::generated_context();
    if (!context) return 101;
    auto frame = kv::open_window_frame(*context, {argv[1], argv[2]}, argv[3]);
    if (!frame) {
        std::fprintf(stderr, "%s\n", frame.error().c_str());
        return 1;
    }
    auto desktop = *frame;
    kv::Desktop& d = *desktop;
    d.on_close_requested([&d](const std::string& label) {
        if (label != "main") return kv::CloseAction::close;
        (void)d.hide("main");
        return kv::CloseAction::prevent;
    });
    auto shortcut = d.register_shortcut("Ctrl+Shift+Space", [&d](kv::ShortcutState s) {
        if (s != kv::ShortcutState::pressed) return;
        bool visible = d.is_visible("main").value_or(false);
        if (visible && d.is_focused("main").value_or(false)) {
            (void)d.hide("main");
            return;
        }
        (void)d.show("main");
        (void)d.focus("main");
    });
    if (!shortcut) std::fprintf(stderr, "%s\n", shortcut.error().message().c_str());
    kv::TraySpec tray{.tooltip = "Korvane", .icon_png = kv::window_icon_png(*context),
                      .items = {{"link-status", "Связь: проверяю…", false}, {"show", "Открыть Korvane", true},
                                {"quit", "Выход", true}}};
    if (auto t = d.create_tray(tray, [&d](const std::string& id) {
            if (id == "show") {
                (void)d.show("main");
                (void)d.focus("main");
            }
            if (id == "quit") d.exit(0);
        });
        !t) {
        std::fprintf(stderr, "%s\n", t.error().message().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return d.run();
}
