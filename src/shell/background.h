#pragma once
// The long-lived tasks setup starts: the start-up task (PATH, probes, the configured mode, then a 30-second
// loop that also hands the guest list to the Mac in node mode), the event forwarder and the tray's status line.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "shell/app_handle.h"

namespace kv {

// Where the tasks' one-line reports go (standard output and standard error unless a test listens).
struct Lines {
    std::function<void(const std::string&)> out;
    std::function<void(const std::string&)> err;

    static Lines standard();
};

struct StartupInput {
    AppHandle app;
    std::shared_ptr<Supervisor> supervisor;
    std::vector<Manifest> manifests;
    std::optional<Mode> start_mode;  // none before first-run setup is finished
    bool safe = false;
};

struct StartupOptions {
    Duration period = std::chrono::seconds(30);
    // Brings the process PATH up to date (runs synchronously inside the task).
    std::function<void()> refresh_path;
    Lines lines = Lines::standard();
};

// Refreshes PATH and the probes, restores the mode (not in safe mode, not before first-run setup), then every
// period refreshes again and, in node mode with guests, pushes the guest list until the Mac has answered once.
// Never ends.
Task<void> startup_task(StartupInput input, StartupOptions options);

// Passes every supervisor message to the page as "korvane://event". Messages lost because the forwarder fell
// behind are skipped (one line on standard error says how many); it ends only when the channel closes.
Task<void> event_forwarder(AppHandle app, Broadcast<SupervisorEvent>::Receiver events, Lines lines = Lines::standard());

// "Связь: {status}" or "Связь: мак не сопряжён".
std::string link_status_line(const std::optional<std::string>& status);

// Rewrites the tray's status item at once and then every period. Never ends.
Task<void> tray_status_task(AppHandle app, std::string item_id, Duration period = std::chrono::seconds(5));

}  // namespace kv
