#pragma once
// The window frame of the application: the GTK desktop shell set up from the application context, with the
// main window open on the page the command bridge serves.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/desktop.h"
#include "ui/context.h"

namespace kv {

struct PageEndpoint {
    std::string root;   // "http://127.0.0.1:19150/"
    std::string token;  // the bridge's per-start token
};

// Opens the display and the main window of the context ("main", its title, size and icon); web storage
// lives in <state>/webview. Fails with why when there is no display to open: the caller runs headless then.
std::expected<std::shared_ptr<Desktop>, std::string> open_window_frame(const AppContext& context,
                                                                       const PageEndpoint& page,
                                                                       const std::filesystem::path& state_dir);

// The context's window icon as PNG bytes (the tray's picture).
std::string window_icon_png(const AppContext& context);

}  // namespace kv
