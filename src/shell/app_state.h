#pragma once
// The one record through which commands and start-up code reach the application's services and start facts.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/threads.h"
#include "brain/router.h"
#include "jobs/sent_runs.h"
#include "settings/config.h"
#include "settings/config_store.h"
#include "shell/services.h"
#include "store/meetings.h"

namespace kv {

struct AppState {
    std::vector<Manifest> manifests;
    std::optional<std::string> load_error;
    std::optional<std::string> safe_mode;
    std::shared_ptr<Supervisor> supervisor;
    std::shared_ptr<RecorderService> recorder;
    std::shared_ptr<Router> brain;  // every local ask, health check and local spending view
    std::shared_ptr<Panels> panels;  // none: no chat text asks for a panel
    // The settings: korvane.json as it stands plus the program's own changes. Read through lock()/snapshot(),
    // changed through change() and saved whole; the gate and every other road read the same record.
    ConfigStore config;
    std::shared_ptr<MeetingStore> meetings_db;  // none when opening the database failed
    std::shared_ptr<store::MeetingStore> meetings_queue;  // the same database as the worker's job queue
    bool autostart = false;
    std::optional<Mode> start_mode;  // the saved mode, only when first-run setup was finished at start
    // Restarts the guest bot after its token changed; set by setup. Blocks: call it only where blocking is allowed.
    std::function<void()> start_guest_bot;
    // The long loops setup starts (meeting processing, the guest bot); stopped and joined when the application ends.
    std::shared_ptr<LongThreads> threads = std::make_shared<LongThreads>();
    // Set when the application ends: commands that wait on paid work (a portrait, a shoot) run under it, so a quit
    // ends their waits at once and leaves the tickets for the next start.
    StopFlag quitting = make_stop_flag();
    // Runs of «Запустить сейчас» the mac took and has not reported yet, kept in the state folder (read on first use).
    std::shared_ptr<jobs::SentRuns> sent_runs = std::make_shared<jobs::SentRuns>();

    explicit AppState(Config c) : config(std::move(c)) {}
};

}  // namespace kv
