#pragma once
// One health probe of a running service, and the texts of exit statuses shared with the installer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/process.h"
#include "settings/process_path.h"
#include "supervisor/manifest.h"

namespace kv {

// "exit code: 3"; with bit 31 set "exit code: 0xc0000005".
std::string exit_code_text(std::uint32_t code);
// The same for a child of this system: "exit code: N", or "signal: N" for one a signal ended.
std::string exit_status_text(const process::ExitStatus& status);
// The first line of an error output: decoded with U+FFFD for bad bytes, without its line end, trimmed.
std::string first_error_line(std::string_view bytes);

// Healthy (none) or the reason. `limit` bounds each probe; its whole seconds go into the time-out texts.
Task<std::optional<std::string>> probe_health(Health health, Variables variables, SecretReader secrets,
                                              std::chrono::steady_clock::duration limit);

}  // namespace kv
