#pragma once
// The application entry: start-up, then the desktop frame (or headless serving) until exit.
#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "shell/startup.h"

namespace kv {

struct RunOptions {
    bool headless = false;  // no window; the page address is printed instead
};

class Dispatcher;
namespace bridge {
class Desktop;
class Server;
}  // namespace bridge

class AppHandle;
class LateDesktop;

// What serves the page: the loopback server, started before the windows exist (they need its address and
// token), then bound to the dispatcher and the desktop shell once setup has made the application handle.
struct Frame {
    std::shared_ptr<AppHandle> app;
    std::unique_ptr<LateDesktop> desktop;
    std::shared_ptr<std::atomic<Dispatcher*>> dispatcher_slot;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<bridge::Server> server;  // declared last: stops first, while the dispatcher still exists
    Frame();
    Frame(Frame&&) noexcept;
    Frame& operator=(Frame&&) noexcept;
    ~Frame();
};

// Starts the page's server. Calls that arrive before `bind_frame` are refused with a short text.
std::expected<Frame, std::string> start_frame();
// Binds the server to the set-up application: commands, shell operations and the desktop's events.
void bind_frame(Frame& frame, const AppHandle& app);

// Runs the application; returns the process exit code.
int run(const RunOptions& options);

}  // namespace kv
