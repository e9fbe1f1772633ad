#pragma once
// The desktop shell on GTK 3 and WebKitGTK: page windows loading the application's pages from the command
// bridge, the tray (ayatana-appindicator), the global shortcut (keybinder, X11), native dialogs, monitors
// from GDK and the GTK loop as the main-thread executor. No GTK type appears here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace kv {

// How far a page window has come, reported once each per window: its first frame is on the screen, then the
// first frame with the page's own content (text, pictures) in it.
enum class WindowProgress { shown, page_drawn };

struct GtkDesktopOptions {
    // The page root every window's address is relative to: "http://127.0.0.1:19150/".
    std::string page_root;
    // The token of the window with this label, asked as each window is made: its page receives it with the label
    // as window.__KORVANE__. Each window's own, so that its rights come from what it was made as; without it the
    // pages get no token.
    std::function<std::string(const std::string& label)> window_token;
    // Web storage (local storage, caches) kept here, so the pages' stored values survive restarts.
    std::filesystem::path data_dir;
    // Every window's icon: raw RGBA, four bytes a pixel.
    int icon_width = 0;
    int icon_height = 0;
    std::vector<std::uint8_t> icon_rgba;
    // The pages' background colour, shown from the first frame on.
    std::string background = "#101215";
    // The program's class name for the window manager.
    std::string app_id = "korvane";
    // Called on the main thread with the window's label as each window comes that far.
    std::function<void(const std::string& label, WindowProgress)> on_progress;
};

// Opens the display and makes the GTK loop the main-thread executor. Call on the main thread, once. Fails
// (with why) when no display can be opened; the caller then runs headless.
std::expected<std::shared_ptr<Desktop>, std::string> make_gtk_desktop(GtkDesktopOptions options);

// The module beside the executable that holds the GTK backend.
inline constexpr const char* kGtkDesktopModule = "korvane-desktop-gtk.so";

// make_gtk_desktop through that module, loaded on the first call. The program itself links no GTK, so a start
// without a window never loads GTK or WebKit. Fails with why when the module is missing or does not load.
std::expected<std::shared_ptr<Desktop>, std::string> load_gtk_desktop(GtkDesktopOptions options);

// Loads that module (GTK's and WebKit's libraries with it) and nothing more; safe on any thread. A start that
// will open a window calls it on a thread of its own while the rest starts, so load_gtk_desktop finds it loaded.
void preload_gtk_desktop();

}  // namespace kv
