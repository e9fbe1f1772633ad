#include "shell/app.h"

#include <csignal>
#include <iostream>

#include "bridge/server.h"
#include "shell/command_table.h"
#include "shell/dispatch.h"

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

std::expected<Frame, std::string> start_frame(const RunOptions& options, Started& started) {
    Frame frame;
    frame.link = make_placeholder_link_runtime();
    frame.jobs = make_placeholder_job_list();
    frame.desktop = bridge::headless_desktop();
    cmd::Context ctx{started.state.get(), frame.link.get(), frame.jobs.get(), nullptr};
    frame.dispatcher = std::make_unique<Dispatcher>(command_table(), ctx, runtime_executors());
    bridge::Options bridge_options;
    auto state = started.state;
    // The opener may show meeting files and world folders; the recordings folder is asked afresh each time.
    bridge_options.open_roots = [state] {
        return std::vector<fs::path>{state_dir() / "миры", state->recorder->folder()};
    };
    Dispatcher* dispatcher = frame.dispatcher.get();
    auto server = bridge::Server::start(
        std::move(bridge_options), [dispatcher](bridge::Call call) { dispatcher->deliver(std::move(call)); },
        *frame.desktop);
    if (!server) return std::unexpected(server.error());
    frame.server = std::move(*server);
    if (options.headless) std::cout << frame.server->page_address() << std::endl;
    return frame;
}

int build_app(const RunOptions& options, Started started) {
    // Until the desktop frame exists the application serves headless and ends on SIGINT or SIGTERM,
    // which counts as a clean exit of the application loop.
    sigset_t set = exit_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto frame = start_frame(options, started);
    if (!frame) {
        std::cerr << "Korvane не запустилась: " << frame.error() << '\n';
        return 1;
    }
    int sig = 0;
    sigwait(&set, &sig);
    frame->server->stop();
    started.state->recorder->shutdown();
    {
        std::lock_guard lock(started.guard->mutex);
        started.guard->disarm();
    }
    return 0;
}

}  // namespace kv

namespace kv {
Frame::Frame() = default;
Frame::Frame(Frame&&) noexcept = default;
Frame& Frame::operator=(Frame&&) noexcept = default;
Frame::~Frame() = default;
}  // namespace kv
