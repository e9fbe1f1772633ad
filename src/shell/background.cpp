#include "shell/background.h"


#include <fmt/format.h>

#include "base/log.h"

namespace kv {

Lines Lines::standard() {
    return Lines{[](const std::string& l) { log::info("korvane::startup", l); },
                 [](const std::string& l) { log::warn("korvane::startup", l); }};
}

namespace {

// The services are blocking calls; the blocking pool keeps them off the runtime's worker threads. (Awaited
// operations are named locals: GCC 12 destroys temporaries of a co_await expression twice.)
Task<void> refresh(const StartupOptions& options, const std::shared_ptr<Supervisor>& supervisor) {
    if (options.refresh_path) options.refresh_path();
    auto op = spawn_blocking([&] { supervisor->refresh_probes(); });
    co_await std::move(op);
}

}  // namespace

Task<void> startup_task(StartupInput input, StartupOptions options) {
    co_await refresh(options, input.supervisor);

    if (input.start_mode && !input.safe) {
        auto op = spawn_blocking([&] { return input.supervisor->apply_mode(input.manifests, *input.start_mode); });
        auto applied = co_await std::move(op);
        if (!applied) options.lines.err(fmt::format("не поднять режим при старте: {}", applied.error()));
    }

    bool pushed = false;
    for (;;) {
        co_await sleep_for(options.period);
        co_await refresh(options, input.supervisor);
        if (pushed) continue;

        AppState& state = input.app.state();
        auto read = spawn_blocking([&] {
            auto config = state.config.lock();
            return std::pair{config->mode, people_of(*config)};
        });
        auto [mode, people] = co_await std::move(read);
        if (mode != Mode::node || people.empty()) continue;

        LinkRuntime& link = input.app.link();
        auto send = spawn_blocking([&] { return link.set_guests(people); });
        auto answer = co_await std::move(send);
        if (answer) {
            options.lines.out(fmt::format("гости на мак при запуске: {}", *answer));
            pushed = true;
        }
    }
}

Task<void> event_forwarder(AppHandle app, Broadcast<SupervisorEvent>::Receiver events, Lines lines) {
    for (;;) {
        auto next = co_await events.recv();
        if (next) {
            (void)app.emit(kEventName, *next);
            continue;
        }
        if (next.error().kind == RecvError::Closed) co_return;
        // Fell behind a burst: what was missed is gone, but later status changes must still reach the page.
        lines.err(fmt::format("события компонентов пропущены: {}", next.error().missed));
    }
}

std::string link_status_line(const std::optional<std::string>& status) {
    if (!status) return "Связь: мак не сопряжён";
    return fmt::format("Связь: {}", *status);
}

Task<void> tray_status_task(AppHandle app, std::string item_id, Duration period) {
    for (;;) {
        LinkRuntime& link = app.link();
        auto op = spawn_blocking([&] { return link.status_text(); });
        auto status = co_await std::move(op);
        (void)app.desktop().set_tray_item_text(item_id, link_status_line(status));
        co_await sleep_for(period);
    }
}

}  // namespace kv
