// The floor of a windowed start: the desktop shell with its WebKit settings, showing a one-line page of the
// application's colours from a loopback server, nothing else started. It prints the same lines as the program
// ("окно показано", "страница нарисована") and ends on SIGTERM; bench-startup measures it beside `korvane`.
#include <iostream>

#include "platform/linux/desktop_common.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/signals.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

int main() {
    // The program's own WebKit settings (its main sets them before any thread), so the floor draws the same way.
    kv::linux_desktop::set_webview_variables();
    kv::signals::install_process_handlers();
    kv::testing::FakeHttpServer server;
    kv::testing::FakeResponse page;
    page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    page.body = "<!doctype html><html><body style=\"background:#101215;color:#e6e6e6;font:16px sans-serif\">"
                "<p>Korvane</p></body></html>";
    server.set_default(page);
    kv::testing::TempDir data;
    kv::GtkDesktopOptions options;
    options.page_root = server.url("/");
    options.window_token = [](const std::string&) { return std::string("floor"); };
    options.data_dir = data.path() / "webview";
    options.on_progress = [](const std::string&, kv::WindowProgress what) {
        std::cout << (what == kv::WindowProgress::shown ? "окно показано" : "страница нарисована") << std::endl;
    };
    auto desktop = kv::make_gtk_desktop(std::move(options));
    if (!desktop) {
        std::cerr << desktop.error() << '\n';
        return 1;
    }
    kv::WindowSpec spec;
    spec.label = "main";
    spec.url = "index.html";
    spec.title = "Korvane";
    spec.width = 920;
    spec.height = 720;
    if (auto made = (*desktop)->create_window(spec); !made) {
        std::cerr << made.error().message() << '\n';
        return 1;
    }
    return (*desktop)->run();
}
