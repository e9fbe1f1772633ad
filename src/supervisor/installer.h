#pragma once
// The choice of a component's install command.
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "supervisor/manifest.h"

namespace kv {

enum class InstallPlatform { linux_, windows };

// Windows prefers `windows`, then `cmd`, then a winget command for the package id; this system has `cmd` alone
// (`windows` and `winget` are skipped as `brew` and `macos` are everywhere). None: no method for the platform.
std::optional<Command> install_command(const Install& install, InstallPlatform platform = InstallPlatform::linux_);

// Why an install failed, from how its installer ended and the first line it wrote on its error output (may be empty):
// "установщик завершился с ошибкой (код 1): нет сети".
std::string install_failure_text(const process::ExitStatus& status, std::string_view said);

}  // namespace kv
