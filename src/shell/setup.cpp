#include "shell/setup.h"

#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/async.h"
#include "base/text.h"
#include "guestbot/poll.h"
#include "guestbot/resume.h"
#include "guestbot/updates.h"
#include "settings/people.h"
#include "jobs/job_list.h"
#include "panels/commands.h"
#include "processing/worker.h"
#include "settings/process_path.h"
#include "settings/secrets.h"
#include "shell/job_commands.h"
#include "shell/link_commands.h"
#include "shell/tray.h"

namespace kv {

GuestBotSlot& guest_bot_slot() {
    static GuestBotSlot slot;
    return slot;
}

GuestBotHooks GuestBotHooks::standard() {
    GuestBotHooks h;
    h.read_secret = [](const std::string& name) { return secret_get(name); };
    h.body = [](GuestBotInput input) { guest_bot_thread(std::move(input)); };
    return h;
}

void guest_bot_thread(GuestBotInput input, std::chrono::milliseconds after_failure) {
    StopScope scope(input.stop);
    auto shared = std::make_shared<GuestBotState>();
    auto bot = std::make_shared<GuestBot>(telegram_client(input.token), guest_update_handler(shared), input.stop);
    // Works an earlier run left cut off are carried to their end first, each on its guest's worker.
    resume_unfinished_works(bot, shared);
    GuestBotHost host{[app = input.app] { return people_of(*app.state().config.lock()); }, input.outcome};
    PollSettings settings;
    settings.after_failure = after_failure;
    telegram_poll_loop(bot, host, input.stop, settings);
}

void start_guest_bot(const AppHandle& app, const GuestBotHooks& hooks, GuestBotSlot& slot) {
    auto token = hooks.read_secret(std::string(kGuestBotSecret));
    if (!token || text::is_blank(*token)) {
        // A removed token must not leave the old bot polling with it.
        std::optional<StopFlag> old;
        {
            std::lock_guard l(slot.mutex);
            old = std::exchange(slot.flag, std::nullopt);
            slot.outcome.reset();
        }
        if (old) (*old)->store(true);
        return;
    }

    Mode mode = app.state().config.lock()->mode;

    if (mode == Mode::node) {
        std::optional<StopFlag> old;
        {
            std::lock_guard l(slot.mutex);
            old = std::exchange(slot.flag, std::nullopt);
            slot.outcome.reset();
        }
        if (old) (*old)->store(true);
        return;
    }

    StopFlag flag = make_stop_flag();
    // Each bot tells its own: an old one still ending cannot speak for the new one.
    auto outcome = std::make_shared<PollOutcome>();
    std::optional<StopFlag> old;
    {
        std::lock_guard l(slot.mutex);
        old = std::exchange(slot.flag, flag);
        slot.outcome = outcome;
    }
    // The old thread ends at its next check; for a moment both may run.
    if (old) (*old)->store(true);
    app.state().threads->start("guest-bot", flag, [body = hooks.body, input = GuestBotInput{app, *token, flag, outcome}]() mutable {
        body(std::move(input));
    });
}

std::shared_ptr<processing::PeerHook> make_peer_hook(const AppHandle& app, linkrt::BrainHookOptions options) {
    return std::make_shared<linkrt::BrainHook>([link = app.link_ptr()] { return link->channel(); }, std::move(options));
}

void pipeline_thread(PipelineInput input, std::chrono::milliseconds check) {
    if (!input.store) {
        while (!input.stop->load()) std::this_thread::sleep_for(check);
        return;
    }
    processing::Worker worker(input.store);
    worker.with_data_dir(input.data_dir).with_hook(make_peer_hook(input.app));
    processing::worker_loop(worker, input.recordings, input.stop);
}

SetupOptions SetupOptions::standard() {
    SetupOptions o;
    o.refresh_path = [] { refresh_path_from_registry(); };
    o.make_link = [](std::shared_ptr<AppState> state) { return make_link_runtime(std::move(state)); };
    o.make_jobs = [] { return jobs::JobList::open(); };
    o.scheduler = [](const AppHandle& app) { start_job_scheduler(app); };
    o.pipeline = [](PipelineInput input) { pipeline_thread(std::move(input)); };
    return o;
}

namespace {

void install_handlers(const AppHandle& app, const std::shared_ptr<BootGuard>& guard,
                      std::function<void(int)> exit_begins) {
    Desktop& d = app.desktop();
    // The desktop keeps these handlers, so they hold it and the state weakly.
    // Asked on the main thread only, so the flag needs no lock.
    d.on_close_requested([desktop = std::weak_ptr(app.desktop_ptr()), told = std::make_shared<bool>(false)](
                             const std::string& label) {
        auto shell = desktop.lock();
        return shell ? hide_main_on_close(*shell, label, *told) : CloseAction::close;
    });
    // A clean end of the loop confirms that this build starts and runs.
    // The long threads end with the application, before what they use goes away.
    d.on_exit([guard, threads = app.state().threads, quitting = app.state().quitting,
               bounded = std::move(exit_begins)](int code) {
        // The way out is bounded from here on, the long threads' end included.
        if (bounded) bounded(code);
        // Paid waits of commands (a portrait, a shoot) end now and keep their tickets for the next start.
        quitting->store(true);
        // So does every wait of a blocking job (a health probe, a check, a child): the way out waits for none.
        runtime().end_blocking_waits();
        // A panel build waits for the brain for minutes: it ends now, saving nothing, rather than hold the way out.
        panels::stop_all_builds();
        threads->stop_all();
        if (!guard) return;
        std::lock_guard l(guard->mutex);
        guard->disarm();
    });
    // Asked by the system to end: the same orderly way out as the tray's quit.
    d.on_terminate([weak = WeakAppHandle(app)] {
        if (auto app = weak.lock()) spawn(tray_quit_task(std::move(*app)), "quit");
    });
}

}  // namespace

std::expected<AppHandle, std::string> setup_app(std::shared_ptr<Desktop> desktop, Started& started,
                                                SetupOptions options) {
    auto link = options.make_link ? options.make_link(started.state) : make_link_runtime(started.state);
    // The one job list of the application, read from jobs.json here and nowhere else.
    auto jobs = options.make_jobs ? options.make_jobs() : jobs::JobList::open();
    AppHandle app(std::move(desktop), started.state, std::move(link), std::move(jobs));
    AppState& state = app.state();

    install_handlers(app, started.guard, std::move(options.exit_begins));
    if (auto shortcut = parse_shortcut(kGlobalShortcut); !shortcut)
        return std::unexpected(fmt::format("сочетание клавиш: {}", shortcut.error()));
    if (auto r = app.desktop().register_shortcut(
            kGlobalShortcut, [weak = WeakAppHandle(app)](ShortcutState s) {
                if (auto app = weak.lock()) on_global_shortcut(*app, s);
            });
        !r) {
        // The shortcut is a convenience: the tray still opens the window.
        options.lines.err(fmt::format("глобальное сочетание клавиш не заработало: {}", r.error().message()));
    }

    // 1. The tray; without it the application cannot be reached, so the start ends.
    if (auto r = build_tray(app, options.icon_png, options.tray_period); !r)
        return std::unexpected(fmt::format("значок в трее не создался: {}", r.error().message()));

    // 2. The job scheduler.
    if (options.scheduler) options.scheduler(app);

    // 3. The link to the paired Mac. Its end is awaited by meeting processing below: a stage taken up before the
    // channel is raised would find none and send a node's track to the cloud.
    auto link_started = std::make_shared<std::promise<void>>();
    std::shared_future<void> link_up = link_started->get_future().share();
    spawn([link = app.link_ptr(), link_started]() -> Task<void> {
        // Kept however the task ends, so processing is never left waiting.
        struct MarkStarted {
            std::shared_ptr<std::promise<void>> p;
            ~MarkStarted() { p->set_value(); }
        } mark{link_started};
        auto op = spawn_blocking([&] { link->start(); });
        co_await std::move(op);
    }, "link-start");

    // 4. Subscribed here, before the start-up task can start any component, so no status change is missed.
    spawn(event_forwarder(app, state.supervisor->subscribe(), options.lines), "event-forwarder");

    // 5. The start-up task.
    StartupInput input{app, state.supervisor, state.manifests, state.start_mode, state.safe_mode.has_value()};
    StartupOptions startup{options.startup_period, options.refresh_path, options.lines};
    spawn(startup_task(std::move(input), std::move(startup)), "startup");

    // 6. The recorder watcher, not in safe mode: a crash loop may come from it.
    if (!state.safe_mode) {
        if (auto r = state.recorder->start_watching(*state.threads); !r) return std::unexpected(r.error());
    }

    // 7. Meeting processing, only with the meetings database open.
    if (state.meetings_db) {
        auto requeued = state.meetings_db->requeue_running();
        if (!requeued)
            options.lines.err(fmt::format("не поднять застрявшие этапы: {}", requeued.error()));
        else if (*requeued > 0)
            options.lines.out(fmt::format("подняты этапы, застрявшие в работе: {}", *requeued));
        StopFlag stop = make_stop_flag();
        PipelineInput pipeline{state.recorder->folder(), runtime_dir(), state.meetings_queue, app, stop};
        auto run = [body = options.pipeline, pipeline, link_up]() mutable {
            while (link_up.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
                if (pipeline.stop->load()) return;
            body(std::move(pipeline));
        };
        if (!state.threads->start("pipeline", stop, std::move(run)))
            options.lines.err("не запустить поток обработки встреч");
    }

    // 8. The guest bot; saving its token later restarts it the same way.
    state.start_guest_bot = [weak = WeakAppHandle(app), hooks = options.guest_bot] {
        if (auto app = weak.lock()) start_guest_bot(*app, hooks);
    };
    // Its token is read from the keyring, whose first answer can take longer than the rest of the start:
    // off the main thread, so the page is served meanwhile.
    spawn_blocking_detached([weak = WeakAppHandle(app), hooks = options.guest_bot] {
        if (auto app = weak.lock()) start_guest_bot(*app, hooks);
    });

    // 9. Start at login, brought in line with the setting as read at start; a failure leaves it as it was.
    if (state.autostart)
        (void)app.desktop().enable_autostart();
    else
        (void)app.desktop().disable_autostart();

    return app;
}

}  // namespace kv
