#pragma once
// check_update and install_update over the application's updater: the freeze of a pinned install, the
// channel's release address and its probe, the busy test, and the restart into the new executable.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "shell/command.h"

namespace kv {

// Installs run one at a time in the process: a second install waits for the first, and once one has replaced
// the executable no later one may replace it again before the restart.
struct InstallGate {
    std::mutex mutex;
    bool replaced = false;  // under mutex
};

struct UpdateOptions {
    std::string host;             // of the update server; empty: the build's
    std::string pubkey;           // base64 of the release key file; empty: the build's
    std::string current_version;  // empty: the application context's
    std::filesystem::path executable;  // what an install replaces; empty: the executable's path at start
    std::chrono::milliseconds probe_limit{5000};
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::seconds stall_limit{60};
    std::shared_ptr<InstallGate> gate;  // none: the process-wide one
};

// The release description address of the configured channel once its probe passed, or the text to answer.
std::expected<std::string, std::string> update_endpoint(AppState& state, const UpdateOptions& options);

cmd::Table update_commands(UpdateOptions options = {});

}  // namespace kv
