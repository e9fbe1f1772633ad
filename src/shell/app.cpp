#include "shell/app.h"

#include <iostream>

#include "base/async.h"
#include "bridge/server.h"
#include "platform/linux/headless_desktop.h"
#include "shell/command_table.h"
#include "shell/desktop_seam.h"
#include "shell/dispatch.h"
#include "shell/app_handle.h"
#include "shell/setup.h"

namespace kv {

namespace {

// SIGINT and SIGTERM end the application loop. Blocked before any thread exists, so every thread inherits
// the mask and the signal waits for sigwait instead of killing the process mid-write.
sigset_t exit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

int run(const RunOptions& options) {
    sigset_t set = exit_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto started = start_up(StartupHooks::standard());
    if (!started) {
        std::cerr << started.error() << '\n';
        return 101;
    }
    return build_app(options, std::move(*started));
}

std::expected<Frame, std::string> start_frame(const RunOptions& options, const AppHandle& app) {
    Frame frame;
    frame.app = std::make_shared<AppHandle>(app);
    frame.desktop = bridge_desktop(app.desktop_ptr());
    cmd::Context ctx{&app.state(), &app.link(), &app.jobs(), frame.app.get()};
    frame.dispatcher = std::make_unique<Dispatcher>(command_table(), ctx, runtime_executors());
    bridge::Options bridge_options;
    auto state = app.state_ptr();
    // The opener may show meeting files and world folders; the recordings folder is asked afresh each time.
    bridge_options.open_roots = [state] {
        return std::vector<fs::path>{state_dir() / "миры", state->recorder->folder()};
    };
    // Dialogs wait for the user: never on the bridge's own thread.
    bridge_options.desktop_poster = [](std::function<void()> job) { spawn_blocking_detached(std::move(job)); };
    Dispatcher* dispatcher = frame.dispatcher.get();
    auto server = bridge::Server::start(
        std::move(bridge_options), [dispatcher](bridge::Call call) { dispatcher->deliver(std::move(call)); },
        *frame.desktop);
    if (!server) return std::unexpected(server.error());
    frame.server = std::move(*server);
    bridge::Server* srv = frame.server.get();
    app.desktop().set_event_sink([srv](const std::string& event, const json::Json& payload) { srv->emit(event, payload); });
    if (options.headless) std::cout << frame.server->page_address() << std::endl;
    return frame;
}

int build_app(const RunOptions& options, Started started) {
    // Only the headless frame exists so far; the window frame takes over when there is a display.
    std::shared_ptr<Desktop> desktop = make_headless_desktop();
    auto app = setup_app(desktop, started);
    if (!app) {
        std::cerr << "Korvane не запустилась: " << app.error() << '\n';
        return 101;
    }
    auto frame = start_frame(options, *app);
    if (!frame) {
        std::cerr << "Korvane не запустилась: " << frame.error() << '\n';
        return 101;
    }
    // Ends through the tray's quit or a terminate request; the exit handler disarms the crash guard.
    int code = desktop->run();
    desktop->set_event_sink(nullptr);
    frame->server->stop();
    return code;
}

}  // namespace kv

namespace kv {
Frame::Frame() = default;
Frame::Frame(Frame&&) noexcept = default;
Frame& Frame::operator=(Frame&&) noexcept = default;
Frame::~Frame() = default;
}  // namespace kv
