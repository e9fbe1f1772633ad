#include "shell/app.h"

#include <csignal>
#include <iostream>

namespace kv {

int run(const RunOptions& options) {
    auto started = start_up(StartupHooks::standard());
    if (!started) {
        std::cerr << started.error() << '\n';
        return 101;
    }
    return build_app(options, std::move(*started));
}

int build_app(const RunOptions&, Started started) {
    // Until the desktop frame exists the application serves headless and ends on SIGINT or SIGTERM,
    // which counts as a clean exit of the application loop.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    started.state->recorder->shutdown();
    {
        std::lock_guard lock(started.guard->mutex);
        started.guard->disarm();
    }
    return 0;
}

}  // namespace kv
