#pragma once
// The application entry: start-up, then the desktop frame (or headless serving) until exit.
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

// What serves the page: the dispatcher over the command table and the loopback server with its desktop seam.
struct Frame {
    std::shared_ptr<AppHandle> app;
    std::unique_ptr<bridge::Desktop> desktop;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<bridge::Server> server;  // declared last: stops first, while the dispatcher still exists
    Frame();
    Frame(Frame&&) noexcept;
    Frame& operator=(Frame&&) noexcept;
    ~Frame();
};

// Starts the page's server and the dispatcher over the set-up application; headless, prints the page address.
// The desktop's events go to the page windows from then on.
std::expected<Frame, std::string> start_frame(const RunOptions& options, const AppHandle& app);

// Runs the application; returns the process exit code.
int run(const RunOptions& options);

// Hands the started state to the frame and runs it until the application exits; returns the exit code.
int build_app(const RunOptions& options, Started started);

}  // namespace kv
