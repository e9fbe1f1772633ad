#pragma once
// The start-up sequence: folders, crash-loop guard, settings, services, the application state.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/identity.h"
#include "store/meetings.h"
#include "settings/boot.h"
#include "settings/paths.h"
#include "shell/app_state.h"

namespace kv {

// The release version the interface, `--version` and the updater speak of.
inline constexpr std::string_view kAppVersion = "0.2.55";
// The build version the crash-loop guard compares; it counts starts of one build.
inline constexpr std::string_view kBuildVersion = "0.1.18";
// A start is made in safe mode after this many unconfirmed starts of the same build.
inline constexpr std::uint32_t kSafeModeThreshold = 3;

struct GuardDecision {
    std::optional<std::string> safe_mode;  // the message, in safe mode
    BootState saved;
};
// Loads boot.json, counts this start and saves the record before anything else runs.
GuardDecision guard_start(const fs::path& boot_file, std::string_view build_version = kBuildVersion);
// The gateway's port: KORVANE_GATEWAY_PORT when it is a port number, else 19100.
std::uint16_t gateway_port();
// "Предыдущие {} запуска закончились падением. …"
std::string safe_mode_message(std::uint32_t failures);
// Starts the detached timer that confirms a healthy run after `after`; false when no thread could be made.
bool start_boot_timer(std::shared_ptr<BootGuard> guard, std::chrono::milliseconds after);

// What the sequence builds, each replaceable so tests can watch the order and the fallbacks.
struct StartupHooks {
    std::function<std::shared_ptr<RecorderService>(fs::path inbox, CaptureConfig)> make_recorder;
    std::function<std::expected<std::shared_ptr<store::MeetingStore>, std::string>(fs::path db)> open_meetings_db;
    // Loads the device identity for the agent runtime's gateway; the error names the reason.
    std::function<std::expected<DeviceIdentity, std::string>(fs::path identity_dir)> load_identity;
    // Builds the brain backend the router asks: the gateway's with an identity, else the command-line tool's.
    std::function<std::shared_ptr<BrainBackend>(std::optional<DeviceIdentity>)> make_backend;
    std::function<std::expected<std::vector<Manifest>, std::string>(fs::path dir)> load_manifests;
    std::function<std::expected<std::shared_ptr<Supervisor>, std::string>(
        std::vector<Manifest>, std::map<std::string, std::string>)>
        make_supervisor;
    std::chrono::milliseconds disarm_after{std::chrono::seconds(60)};
    // Called once the crash guard and its timer stand, before the settings are read: work that loads libraries
    // beside the start begins here, after the start's own thread exists, since a thread made while the loader
    // maps a library waits for the loader.
    std::function<void()> guard_armed;
    // Lines for standard error (tests capture them).
    std::function<void(const std::string&)> report;

    // The hooks of this build: every subsystem's own service.
    static StartupHooks standard();
};

struct Started {
    std::shared_ptr<AppState> state;
    std::shared_ptr<BootGuard> guard;
};

// Runs the start-up steps in order; fails only when the crash-counter timer cannot be started.
std::expected<Started, std::string> start_up(const StartupHooks& hooks);

}  // namespace kv
