#pragma once
// The choice of a component's install command.
#include <optional>

#include "supervisor/manifest.h"

namespace kv {

enum class InstallPlatform { linux_, windows };

// Windows prefers `windows`, then `cmd`, then a winget command for the package id; this system has `cmd` alone
// (`windows` and `winget` are skipped as `brew` and `macos` are everywhere). None: no method for the platform.
std::optional<Command> install_command(const Install& install, InstallPlatform platform = InstallPlatform::linux_);

}  // namespace kv
