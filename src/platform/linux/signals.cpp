#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <thread>

#include <gio/gio.h>

namespace kv::signals {

namespace {

int g_pipe[2] = {-1, -1};

void on_exit_signal(int) {
    int saved = errno;
    char b = 1;
    [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
    errno = saved;
}

void on_broken_pipe(int) {}

std::mutex g_watch_mutex;
std::function<void()> g_watcher;
// Requests the watcher thread read while no callback was set; the next callback or taker gets them.
int g_pending = 0;
// Once the watcher thread runs it alone reads the pipe.
bool g_watching = false;

}  // namespace

void catch_exit_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A full pipe drops the byte rather than blocking the handler; a thousand unread requests say enough.
        if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction sa {};
        sa.sa_handler = on_exit_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    });
}

int take_exit_signals() {
    catch_exit_signals();
    int taken = 0;
    {
        std::lock_guard l(g_watch_mutex);
        taken = std::exchange(g_pending, 0);
        if (g_watching) return taken;
    }
    char buf[64];
    for (;;) {
        auto n = ::read(g_pipe[0], buf, sizeof buf);
        if (n > 0) {
            taken += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return taken;
    }
}

void watch_exit_signals(std::function<void()> on_signal) {
    catch_exit_signals();
    int pending = 0;
    bool start = false;
    {
        std::lock_guard l(g_watch_mutex);
        g_watcher = on_signal;
        if (g_watcher) pending = std::exchange(g_pending, 0);
        start = !g_watching;
        g_watching = true;
    }
    // Caught before anybody watched: the pipe still holds them until the thread reads them.
    for (int i = 0; i < pending; ++i) on_signal();
    if (!start) return;
    std::thread([] {
        pthread_setname_np(pthread_self(), "signals");
        for (;;) {
            pollfd p{g_pipe[0], POLLIN, 0};
            if (::poll(&p, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            char b;
            auto n = ::read(g_pipe[0], &b, 1);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            std::function<void()> cb;
            {
                std::lock_guard l(g_watch_mutex);
                cb = g_watcher;
                if (!cb) ++g_pending;
            }
            if (cb) cb();
        }
    }).detach();
}

void catch_broken_pipe() {
    // GLib sets SIGPIPE to SIG_IGN when its socket type is first made (the credential store's and the opener's
    // D-Bus connections make it); made now, before the handler, it never does so later.
    static std::once_flag once;
    std::call_once(once, [] { g_type_class_unref(g_type_class_ref(G_TYPE_SOCKET)); });
    struct sigaction sa {};
    sa.sa_handler = on_broken_pipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace kv::signals
