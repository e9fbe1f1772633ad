#pragma once
// The process's own signals. Exit requests (SIGINT, SIGTERM) are caught by a handler that writes one byte
// into a pipe, never held back by a blocked mask: a mask is inherited by every program the process starts
// (the opener's browser, GTK's helper daemons), which then ignore a plain kill. SIGPIPE gets an empty
// handler: a write to a closed peer fails with EPIPE instead of ending the process, and unlike SIG_IGN a
// handler is reset by exec, so started programs keep the default.
#include <cstdint>
#include <functional>

namespace kv::signals {

// Installs the exit handler (once; later calls do nothing). From then on every SIGINT or SIGTERM is kept
// until somebody takes it.
void catch_exit_signals();

// The exit requests caught and not yet taken; takes them. Never blocks.
int take_exit_signals();

// Calls `on_signal` on a watcher thread of its own for every exit request, those caught before the call
// included. A second call replaces the callback; nullptr stops the calls (requests are kept meanwhile).
void watch_exit_signals(std::function<void()> on_signal);

// Installs the empty SIGPIPE handler (again, after a library that set its own, such as GTK's start).
void catch_broken_pipe();

// Both of the above: what a program does first.
inline void install_process_handlers() {
    catch_broken_pipe();
    catch_exit_signals();
}

}  // namespace kv::signals
