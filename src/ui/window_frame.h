#pragma once
// The window frame of the application: the GTK desktop shell set up from the application context, with the
// main window open on the page the command bridge serves.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/desktop.h"
#include "ui/context.h"

namespace kv {

struct PageEndpoint {
    std::string root;  // "http://127.0.0.1:19150/"
    // Each window's own token, by the window's label (the bridge binds it to that window).
    std::function<std::string(const std::string& label)> window_token;
};

// Opens the display and the main window of the context ("main", its title, size and icon); web storage
// lives in <state>/webview. Fails with why when there is no display to open: the caller runs headless then.
std::expected<std::shared_ptr<Desktop>, std::string> open_window_frame(const AppContext& context,
                                                                       const PageEndpoint& page,
                                                                       const std::filesystem::path& state_dir);

// Prints `text` on stdout once the main window has printed that its page was drawn ("страница нарисована"), at once
// when it has: a page that reports its first screen by the bridge may be heard before the window's own draw of the
// start mark, and the start's lines keep their order all the same.
void print_after_page_drawn(std::string text);

// The context's window icon as PNG bytes (the tray's picture).
std::string window_icon_png(const AppContext& context);

}  // namespace kv
