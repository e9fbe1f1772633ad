#pragma once
// Pieces both Linux desktop backends share: the opener through GIO (never a shell), the restart of the
// executable, and the watch for SIGINT/SIGTERM.
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/desktop.h"

namespace kv::linux_desktop {

// True for the address schemes the opener hands to the system: http, https, mailto, tel.
bool url_allowed(std::string_view url);

DesktopResult<> open_url(std::string_view url);
DesktopResult<> open_path(const std::filesystem::path& path);
// Asks the file manager (org.freedesktop.FileManager1) to show the item; failing that, opens its folder.
DesktopResult<> reveal(const std::filesystem::path& path);

// Replaces the process with a fresh start of the executable with the same arguments. Descriptors are closed
// on the exec so the new start can take the same ports. Returns only when the exec failed.
DesktopError relaunch_self();

// Calls `on_signal` on a watcher thread of its own for every SIGINT or SIGTERM. Installed once per process;
// a second call replaces the callback.
void watch_terminate_signals(std::function<void()> on_signal);

}  // namespace kv::linux_desktop
