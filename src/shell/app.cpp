#include "shell/app.h"


#include "base/async.h"
#include "base/files.h"
#include "base/library_text.h"
#include "base/log.h"
#include "settings/config_store.h"
#include "settings/state.h"
#include "bridge/server.h"
#include "jobs/runner.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/headless_desktop.h"
#include "platform/signals.h"
#include "shell/command_table.h"
#include "shell/desktop_seam.h"
#include "shell/dispatch.h"
#include "shell/second_launch.h"
#include "shell/app_handle.h"
#include "shell/setup.h"
#include "ui/context.h"
#include "ui/window_frame.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace kv {

namespace {

// How long the way out may take once the loop has ended: commands still running, the runtime's threads.
constexpr std::chrono::seconds kExitLimit{10};

// Ends the process at once with the loop's code, without the destructors of what may still be in use.
[[noreturn]] void leave_now(int code, const char* what) {
    log::warn("korvane::shell", fmt::format("Korvane: {} не закончилась за {} с — выхожу, не дожидаясь её", what,
                                            kExitLimit.count()));
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

// Bounds the way out after the loop. When the running commands or the runtime's threads do not end within the
// limit, the destructors would pull what they use from under them: the process then ends at once, with the
// loop's code and without them. Children die with us all the same.
class ExitBound {
public:
    explicit ExitBound(std::chrono::seconds limit) : limit_(limit) {}
    ExitBound(const ExitBound&) = delete;
    ExitBound& operator=(const ExitBound&) = delete;
    ~ExitBound() {
        {
            std::lock_guard l(m_);
            done_ = true;
        }
        cv_.notify_all();
        if (watch_.joinable()) watch_.join();
    }

    // Starts the clock, once; the thread exists only from here, long after the signal handlers were installed.
    void arm(int code) {
        if (watch_.joinable()) return;
        watch_ = std::thread([this, code] {
            std::unique_lock l(m_);
            if (!cv_.wait_for(l, limit_, [&] { return done_; })) leave_now(code, "уборка");
        });
    }

private:
    std::chrono::seconds limit_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watch_;
};

int build_app(const RunOptions& options, Started started, std::expected<Frame, std::string> frame, ExitBound& bound);

// Why nothing the user does would be kept in the state folder: it is no folder, or nothing can be written into
// it (an old lock file there is taken all the same). None when it can be used.
std::optional<std::string> state_dir_problem(const fs::path& state, const IoResult<files::LockFile>& lock) {
    std::error_code ec;
    int problem = 0;
    if (!fs::is_directory(state, ec)) problem = ENOTDIR;
    else if (::access(state.c_str(), W_OK | X_OK) != 0) problem = errno;
    if (problem == 0) return std::nullopt;
    // The lock's own failure says best why, when there was one.
    return lock ? IoError::from_errno(problem).message() : lock.error().message();
}

// Says why a windowed start cannot go on, on standard error and in a message window that the user closes; the
// process then ends with code 1. Without a display only standard error is told.
int refuse_windowed_start(const std::string& why) {
    log::warn("korvane::shell", why);
    auto desktop = load_gtk_desktop(GtkDesktopOptions{});
    if (!desktop) return 1;
    Desktop& d = **desktop;
    d.on_terminate([&d] { d.exit(1); });
    d.message_dialog({.title = "Korvane не запустилась", .message = why, .kind = MessageDialog::Kind::error},
                     [&d](std::optional<bool>) { d.exit(1); });
    (void)d.run();
    return 1;
}

// Start-up and the application's life; what they built is gone when it returns.
int start_and_serve(const RunOptions& options, ExitBound& bound) {
    // Begun once the crash guard stands, each on a thread of its own beside the rest of the start: GTK's and
    // WebKit's libraries, which take a while to load, and the page's server, which needs nothing the start
    // builds and whose first token loads the TLS library's tables. The server's thread comes first, so it is
    // not made while the loader maps GTK.
    std::jthread preload, bridge;
    std::optional<std::expected<Frame, std::string>> frame;
    StartupHooks hooks = StartupHooks::standard();
    hooks.guard_armed = [&] {
        try {
            bridge = std::jthread([&frame] {
                // What would have left the start on the main thread is its failure here.
                try {
                    frame.emplace(start_frame());
                } catch (const std::exception& e) {
                    frame.emplace(std::unexpected(std::string(e.what())));
                }
            });
        } catch (const std::system_error&) {
            // Started below, after the rest.
        }
        if (!options.headless) preload = std::jthread([] { preload_gtk_desktop(); });
    };
    auto started = start_up(hooks);
    if (bridge.joinable()) bridge.join();
    if (preload.joinable()) preload.join();
    if (!started) {
        log::warn("korvane::shell", started.error());
        return 101;
    }
    if (!frame) frame.emplace(start_frame());
    return build_app(options, std::move(*started), std::move(*frame), bound);
}

}  // namespace

int run(const RunOptions& options) {
    // Before any thread exists: exit requests wait in the signal pipe until the loop takes them, and a write
    // to a closed peer fails instead of ending the process.
    signals::install_process_handlers();
    // One Korvane per state folder, decided before any file there is read: a second one would count a start, take
    // the running recording for a crashed one and process it under the recorder's feet.
    fs::path state = state_dir();
    auto lock = lock_state_dir(state);
    if (!lock && lock.error().code == EWOULDBLOCK) {
        // This launch only brings the running one forward.
        // Our sentence, then the page's address on a line of its own, escaped whole: its token is bridge.json's.
        const std::string text = second_launch_text(reach_running_instance(state));
        const std::size_t cut = text.find('\n');
        log::info("korvane::shell", text.substr(0, cut));
        if (cut != std::string::npos) log::info("korvane::shell", text.substr(cut + 1));
        return 0;
    }
    // A window would open onto a wizard whose every save fails; headless, the page still serves and each save
    // answers its error.
    if (!options.headless)
        if (auto problem = state_dir_problem(state, lock))
            return refuse_windowed_start(fmt::format("Korvane не запустилась: папка состояния {} недоступна ({}) — без "
                                                     "неё ничего не сохранить. Поправьте путь (KORVANE_STATE_DIR) или "
                                                     "права на папку и запустите снова.",
                                                     state.string(), russian_library_text(*problem)));
    if (!lock)
        log::warn("korvane::shell",
                  fmt::format("папку состояния не занять ({}) — второй запуск её не заметит", lock.error().message()));
    // Held until the process ends; the kernel lets go of it however it ends.
    static std::optional<files::LockFile> held;
    if (lock) held = std::move(*lock);
    ExitBound bound(kExitLimit);
    // The process's one runtime, kept to the end with what its suspended tasks hold; its threads end here,
    // after the application has gone and before the process's static objects are destroyed.
    Runtime& rt = runtime();
    int code = start_and_serve(options, bound);
    bound.arm(code);
    rt.shutdown();
    return code;
}

// The desktop seam of the bridge before and after the desktop shell exists.
class LateDesktop final : public bridge::Desktop {
public:
    void bind(std::unique_ptr<bridge::Desktop> d) {
        std::lock_guard g(mutex_);
        inner_ = std::move(d);
    }
    std::expected<json::Json, std::string> dialog(std::string_view kind, const json::Value& args) override {
        return with([&](bridge::Desktop& d) { return d.dialog(kind, args); });
    }
    std::expected<void, std::string> open_url(const std::string& url) override {
        return with([&](bridge::Desktop& d) { return d.open_url(url); });
    }
    std::expected<void, std::string> open_path(const fs::path& path) override {
        return with([&](bridge::Desktop& d) { return d.open_path(path); });
    }
    std::expected<void, std::string> reveal(const fs::path& path) override {
        return with([&](bridge::Desktop& d) { return d.reveal(path); });
    }
    std::expected<json::Json, std::string> window(std::string_view op, std::string_view label,
                                                  const json::Value& args) override {
        return with([&](bridge::Desktop& d) { return d.window(op, label, args); });
    }
    std::expected<json::Json, std::string> create_window(const json::Value& args) override {
        return with([&](bridge::Desktop& d) { return d.create_window(args); });
    }

private:
    template <class F>
    auto with(F f) -> decltype(f(std::declval<bridge::Desktop&>())) {
        bridge::Desktop* d = nullptr;
        {
            std::lock_guard g(mutex_);
            d = inner_.get();
        }
        if (!d) return std::unexpected(std::string(kStarting));
        return f(*d);
    }
    static constexpr std::string_view kStarting = "Korvane ещё запускается — повторите через секунду";
    std::mutex mutex_;
    std::unique_ptr<bridge::Desktop> inner_;
};

std::expected<Frame, std::string> start_frame() {
    Frame frame;
    frame.desktop = std::make_unique<LateDesktop>();
    frame.dispatcher_slot = std::make_shared<std::atomic<Dispatcher*>>(nullptr);
    bridge::Options bridge_options;
    // Dialogs wait for the user: never on the bridge's own thread.
    bridge_options.desktop_poster = [](std::function<void()> job) { spawn_blocking_detached(std::move(job)); };
    bridge_options.largest_answer = largest_answer;
    auto slot = frame.dispatcher_slot;
    auto server = bridge::Server::start(
        std::move(bridge_options),
        [slot](bridge::Call call) {
            if (Dispatcher* d = slot->load()) d->deliver(std::move(call));
            else call.respond(std::unexpected(std::string("Korvane ещё запускается — повторите через секунду")));
        },
        *frame.desktop);
    if (!server) return std::unexpected(server.error());
    frame.server = std::move(*server);
    return frame;
}

void bind_frame(Frame& frame, const AppHandle& app) {
    frame.app = std::make_shared<AppHandle>(app);
    frame.desktop->bind(bridge_desktop(app.desktop_ptr()));
    cmd::Context ctx{&app.state(), &app.link(), &app.jobs(), frame.app.get()};
    frame.dispatcher = std::make_unique<Dispatcher>(command_table(), ctx, runtime_executors());
    frame.dispatcher_slot->store(frame.dispatcher.get());
    bridge::Server* srv = frame.server.get();
    app.desktop().set_event_sink([srv](const std::string& event, const json::Json& payload) { srv->emit(event, payload); });
}

namespace {

// The application context is built on a thread with an 8 MiB stack while the main thread waits.
std::expected<AppContext, std::string> build_context() {
    std::optional<std::expected<AppContext, std::string>> out;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        auto* o = static_cast<std::optional<std::expected<AppContext, std::string>>*>(p);
        o->emplace(generated_context());
        return nullptr;
    };
    int rc = pthread_create(&thread, &attr, body, &out);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected("не запустить поток сборки контекста");
    pthread_join(thread, nullptr);
    return std::move(*out);
}

// Hands the started state to the started frame and runs it until the application exits; returns the exit code.
int build_app(const RunOptions& options, Started started, std::expected<Frame, std::string> frame, ExitBound& bound) {
    auto context = build_context();
    if (!context) {
        log::warn("korvane::shell", "Korvane не запустилась: " + context.error());
        return 101;
    }
    if (!frame) {
        log::warn("korvane::shell", "Korvane не запустилась: " + frame.error());
        return 101;
    }
    std::shared_ptr<Desktop> desktop;
    if (!options.headless) {
        PageEndpoint page{fmt::format("http://127.0.0.1:{}/", frame->server->port()), frame->server->window_tokens()};
        if (auto windowed = open_window_frame(*context, page, state_dir())) desktop = *windowed;
        else log::warn("korvane::shell", fmt::format("окно не открылось ({}) — работаю без окна", windowed.error()));
    }
    bool headless = !desktop;
    if (headless) desktop = make_headless_desktop();
    // The gate, the portrait and every other road outside the shell read the settings through the same record.
    install_config_store(started.state->config);
    SetupOptions setup = SetupOptions::standard();
    setup.icon_png = window_icon_png(*context);
    // The exit handler itself ends the long threads: the bound covers it too, not only what follows the loop.
    setup.exit_begins = [&bound](int code) { bound.arm(code); };
    auto app = setup_app(desktop, started, std::move(setup));
    if (!app) {
        log::warn("korvane::shell", "Korvane не запустилась: " + app.error());
        return 101;
    }
    bind_frame(*frame, *app);
    if (headless) log::info("korvane::shell", frame->server->page_address());
    // Ends through the tray's quit or a terminate request; the exit handler disarms the crash guard.
    int code = desktop->run();
    bound.arm(code);
    desktop->set_event_sink(nullptr);
    frame->server->stop();
    // The commands still running use the table, the state and the services: they end before any of it goes.
    if (!frame->dispatcher->close(kExitLimit)) leave_now(code, "команда");
    // A scheduled run the quit cut off records it before the runtime's threads end under it.
    if (!jobs::wait_for_runs_to_end(kExitLimit)) leave_now(code, "задача");
    return code;
}

}  // namespace

}  // namespace kv

namespace kv {
Frame::Frame() = default;
Frame::Frame(Frame&&) noexcept = default;
Frame& Frame::operator=(Frame&&) noexcept = default;
Frame::~Frame() = default;
}  // namespace kv
