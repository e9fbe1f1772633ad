#pragma once
// Pieces both Linux desktop backends share: the opener through GIO (never a shell), the restart of the
// executable, and the run loop's plumbing (exit and terminate handlers, the event sink, the end of the loop).
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"

struct _GError;  // GLib's GError, whose header stays out of this one

namespace kv::linux_desktop {

// The fault GIO reported, in our words: read by its domain and code, never from GLib's message, which follows
// the window's locale.
std::string gio_error_text(const _GError* err);

// True for the address schemes the opener hands to the system: http, https, mailto, tel.
bool url_allowed(std::string_view url);

DesktopResult<> open_url(std::string_view url);
DesktopResult<> open_path(const std::filesystem::path& path);
// Asks the file manager (org.freedesktop.FileManager1) to show the item; failing that, opens its folder.
DesktopResult<> reveal(const std::filesystem::path& path);

// Sets an environment variable for the process's own libraries unless the user has set it already, and keeps
// it from the programs the opener starts. Call before any thread starts.
void set_own_variable(const char* name, const char* value);

// The window's WebKit settings that only the environment can carry (its web process reads them at its start),
// set with set_own_variable. Call before any thread starts.
void set_webview_variables();

// The executable's path as it was when the process started. /proc/self/exe would name the deleted old image
// once an update has replaced the file.
const std::filesystem::path& start_executable();

// Replaces the process with a fresh start of the executable (its path at start) with the same arguments.
// Descriptors are closed on the exec so the new start can take the same ports. Returns only when the exec
// failed.
DesktopError relaunch_self();

// The run-loop half of a desktop backend: exit and restart, the exit and terminate handlers, and the event
// sink. A backend gives the loop itself: how a job reaches the main thread and how the loop is stopped.
class RunLoopDesktop : public Desktop {
public:
    void exit(int code) override { end(code, false); }
    void restart() override { end(0, true); }
    void on_exit(std::function<void(int code)> handler) override;
    void on_terminate(std::function<void()> handler) override;
    DesktopResult<> emit(std::string_view event, const json::Json& payload) override;
    void set_event_sink(std::function<void(const std::string& event, const json::Json& payload)> sink) override;

protected:
    // Queues a job for the main thread; dropped when the backend is gone by then.
    virtual void loop_post(std::function<void()> job) = 0;
    // Called on the main thread once the exit code is set.
    virtual void stop_loop() = 0;

    // A terminate request (a signal): the handler runs on the main thread; without one, or on a second request
    // while the first is being handled, the loop ends with code 0.
    void terminate_requested();
    // True once the exit code is set.
    bool ended();
    // Blocks until the exit code is set (a loop that is only a wait).
    void wait_for_end();
    // What run() answers after the loop: the exit code, or the restart (which answers only when it failed).
    int finish_run();

private:
    void end(int code, bool restart);

    std::mutex loop_mutex_;
    std::condition_variable ended_cv_;
    std::optional<int> code_;
    bool restart_ = false;
    bool terminating_ = false;
    std::function<void(int)> exit_handler_;
    std::function<void()> terminate_handler_;
    std::function<void(const std::string&, const json::Json&)> sink_;
};

}  // namespace kv::linux_desktop
