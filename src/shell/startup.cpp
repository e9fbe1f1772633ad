#include "shell/meeting_store.h"
#include "base/log.h"
#include "shell/panel_commands.h"
#include "shell/recorder.h"
#include "shell/startup.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/library_text.h"
#include "base/text.h"
#include "brain/cli_backend.h"
#include "brain/gateway.h"
#include "brain/runtime.h"
#include "brain/tiers.h"
#include "settings/state.h"
#include "supervisor/component_supervisor.h"
#include "supervisor/loading.h"
#include "supervisor/variables.h"

namespace kv {

std::uint16_t gateway_port() {
    // A test seam like the KORVANE_*_URL variables: a whole number 1-65535, else the runtime's own port.
    if (const char* v = std::getenv("KORVANE_GATEWAY_PORT")) {
        char* end = nullptr;
        unsigned long n = std::strtoul(v, &end, 10);
        if (*v >= '0' && *v <= '9' && end && *end == '\0' && n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
    }
    return kGatewayPort;
}

std::string safe_mode_message(std::uint32_t failures) {
    return fmt::format(
        "Предыдущие {} запуска закончились падением. Компоненты не запущены — Korvane открылась в безопасном режиме.",
        failures);
}

GuardDecision guard_start(const fs::path& boot_file, std::string_view build_version) {
    BootState s = BootState::load(boot_file);
    std::optional<std::string> message;
    if (s.version == build_version) {
        if (s.consecutive_failures >= kSafeModeThreshold) message = safe_mode_message(s.consecutive_failures);
    } else {
        s.previous_version = s.version.empty() ? std::nullopt : std::optional<std::string>(s.version);
        s.version = std::string(build_version);
        s.consecutive_failures = 0;
    }
    // A counter at its largest stays there rather than wrapping back to a "healthy" 0.
    if (s.consecutive_failures < UINT32_MAX) ++s.consecutive_failures;
    BootState::save(boot_file, s);
    return GuardDecision{std::move(message), std::move(s)};
}

bool start_boot_timer(std::shared_ptr<BootGuard> guard, std::chrono::milliseconds after) {
    try {
        std::thread([guard = std::move(guard), after] {
            std::this_thread::sleep_for(after);
            std::lock_guard lock(guard->mutex);
            guard->disarm();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::expected<Started, std::string> start_up(const StartupHooks& hooks) {
    auto report = hooks.report ? hooks.report : [](const std::string& line) { log::warn("korvane::startup", line); };

    // 1-3: crash record, guard, disarm timer — before anything else can fail.
    fs::path state = state_dir();
    GuardDecision decision = guard_start(state / "boot.json");
    auto guard = std::make_shared<BootGuard>();
    guard->path = state / "boot.json";
    guard->state = decision.saved;
    if (!start_boot_timer(guard, hooks.disarm_after)) return std::unexpected("не запустить таймер счётчика падений");
    if (hooks.guard_armed) hooks.guard_armed();

    // 4: settings, else the defaults (an unreadable file is kept aside, never overwritten unseen).
    Config config = load_config_at_start(config_path());
    // The sandbox never creates its root; a fresh install gets it here, as an installer would give it.
    if (std::error_code ec; !fs::exists(config.workspace, ec) && !fs::create_directories(config.workspace, ec) && ec)
        report(fmt::format("не создать папку песочницы {}: {}", config.workspace.string(), russian_error_text(ec)));

    // 5: runtime folder and template values.
    fs::path runtime = runtime_dir();
    auto variables = manifest_variables(runtime, config.data_dir);

    // 6: recorder over the inbox of the meetings folder.
    fs::path inbox = meetings_dir(config) / "inbox";
    auto recorder = hooks.make_recorder(inbox, CaptureConfig{});

    // 7: meetings database, optional.
    std::shared_ptr<store::MeetingStore> store;
    if (auto db = hooks.open_meetings_db(meetings_dir(config) / "meetings.sqlite")) store = *db;
    else report(fmt::format("база встреч недоступна: {}", db.error()));

    // 8-10: brain backend, tiers, router.
    std::optional<DeviceIdentity> identity;
    if (auto id = hooks.load_identity(runtime_state_dir(kRuntimeProfile) / "identity")) identity = std::move(*id);
    else report(fmt::format("личности устройства нет ({}) — говорим через CLI, это медленно", russian_library_text(id.error())));
    auto brain = std::make_shared<Router>(hooks.make_backend(std::move(identity)),
                                          start_tiers(config.local_model, kRuntimeProfile));

    // 11-12: manifests and supervisor; a problem leaves an empty supervisor and the text for the interface.
    std::vector<Manifest> manifests;
    std::optional<std::string> load_error;
    if (auto m = hooks.load_manifests(manifests_dir())) manifests = std::move(*m);
    else load_error = m.error();
    std::shared_ptr<Supervisor> supervisor;
    if (auto s = hooks.make_supervisor(manifests, variables)) {
        supervisor = *s;
    } else {
        load_error = s.error();
        manifests.clear();
        supervisor = hooks.make_supervisor({}, {}).value();
    }

    // 13: the application state.
    auto app = std::make_shared<AppState>(config);
    app->manifests = std::move(manifests);
    app->load_error = std::move(load_error);
    app->safe_mode = std::move(decision.safe_mode);
    app->supervisor = std::move(supervisor);
    app->recorder = std::move(recorder);
    app->brain = std::move(brain);
    app->panels = make_panels();
    if (store) app->meetings_db = make_meeting_store_view(store);
    app->meetings_queue = std::move(store);
    app->autostart = config.autostart;
    if (config.configured) app->start_mode = config.mode;
    return Started{std::move(app), std::move(guard)};
}

StartupHooks StartupHooks::standard() {
    StartupHooks h;
    h.make_recorder = [](fs::path inbox, CaptureConfig capture) { return make_recorder_service(inbox, capture); };
    h.open_meetings_db = [](fs::path db) -> std::expected<std::shared_ptr<store::MeetingStore>, std::string> {
        auto opened = store::open_meetings_db(db);
        if (!opened) return std::unexpected(opened.error().message());
        return *opened;
    };
    h.load_identity = [](fs::path dir) -> std::expected<DeviceIdentity, std::string> {
        auto id = load_device_identity(dir);
        if (!id) return std::unexpected(id.error().message());
        return std::move(*id);
    };
    // With an identity the gateway; without one the runtime's command line.
    h.make_backend = [](std::optional<DeviceIdentity> identity) -> std::shared_ptr<BrainBackend> {
        if (identity) return std::make_shared<GatewayBackend>(gateway_port(), std::move(*identity));
        auto cli = std::make_shared<CliBackend>(gateway_port());
        cli->with_tools(runtime_dir());
        return cli;
    };
    h.load_manifests = [](fs::path dir) -> std::expected<std::vector<Manifest>, std::string> {
        auto list = kv::load_manifests(dir, manifests_dir_named() ? MissingFolder::error : MissingFolder::empty);
        if (!list) return std::unexpected(list.error().message());
        return std::move(*list);
    };
    // Building the supervisor refuses a set whose dependencies cannot be ordered.
    h.make_supervisor = [](std::vector<Manifest> list,
                           std::map<std::string, std::string> vars) -> std::expected<std::shared_ptr<Supervisor>, std::string> {
        auto made = ComponentSupervisor::create(std::move(list), std::move(vars));
        if (!made) return std::unexpected(made.error().message());
        return *made;
    };
    return h;
}

}  // namespace kv
