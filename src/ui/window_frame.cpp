#include "ui/window_frame.h"

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/png.h"
#include "platform/linux/gtk_desktop.h"

namespace kv {

namespace {

// The main window's page drawn, and what waits for it.
struct PageDrawn {
    std::mutex m;
    bool drawn = false;
    std::vector<std::string> waiting;
};

PageDrawn& page_drawn() {
    static PageDrawn p;
    return p;
}

}  // namespace

void print_after_page_drawn(std::string text) {
    PageDrawn& p = page_drawn();
    std::lock_guard l(p.m);
    if (!p.drawn) {
        p.waiting.push_back(std::move(text));
        return;
    }
    log::write_lines(log::Level::Info, "korvane::ui", text);
}

std::expected<std::shared_ptr<Desktop>, std::string> open_window_frame(const AppContext& context,
                                                                       const PageEndpoint& page,
                                                                       const std::filesystem::path& state_dir) {
    const WindowConfig* main = context.window("main");
    if (!main) return std::unexpected(std::string("в описании приложения нет главного окна"));
    GtkDesktopOptions options;
    options.page_root = page.root;
    options.window_token = page.window_token;
    options.data_dir = state_dir / "webview";
    options.icon_width = context.default_window_icon.width;
    options.icon_height = context.default_window_icon.height;
    options.icon_rgba = context.default_window_icon.rgba;
    options.app_id = context.identity.package_name;
    // How far the main window has come, on stdout as the headless start prints its address: what the start
    // benchmark and a support session read.
    options.on_progress = [label = main->label](const std::string& window, WindowProgress what) {
        if (window != label) return;
        if (what == WindowProgress::shown) {
            log::info("korvane::ui", "окно показано");
            return;
        }
        PageDrawn& p = page_drawn();
        std::lock_guard l(p.m);
        log::info("korvane::ui", "страница нарисована");
        if (p.drawn) return;
        p.drawn = true;
        for (const std::string& text : p.waiting) log::write_lines(log::Level::Info, "korvane::ui", text);
        p.waiting.clear();
    };
    auto desktop = load_gtk_desktop(std::move(options));
    if (!desktop) return std::unexpected(desktop.error());
    WindowSpec spec;
    spec.label = main->label;
    spec.url = main->page;
    spec.title = main->title;
    spec.width = main->width;
    spec.height = main->height;
    if (auto made = (*desktop)->create_window(spec); !made)
        return std::unexpected("главное окно не открылось: " + made.error().message());
    return desktop;
}

std::string window_icon_png(const AppContext& context) {
    const Icon& icon = context.default_window_icon;
    return encode_png_rgba(icon.width, icon.height, icon.rgba);
}

}  // namespace kv
