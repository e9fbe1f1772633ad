#pragma once
// Start at login through the XDG autostart entry of the running executable (no extra arguments).
#include <filesystem>
#include <string>

#include "base/error.h"

namespace kv {

// $XDG_CONFIG_HOME/autostart/korvane.desktop; without XDG_CONFIG_HOME (or with a relative one),
// <HOME>/.config/autostart/korvane.desktop.
std::filesystem::path autostart_file();

// The entry's text for the executable: Exec is the path alone, quoted where the entry format needs it.
std::string autostart_entry(const std::filesystem::path& exe);

// Writes the entry (atomically, creating the folder); the executable is the running one unless given.
IoResult<void> autostart_enable(const std::filesystem::path& file = autostart_file());
IoResult<void> autostart_enable_for(const std::filesystem::path& file, const std::filesystem::path& exe);
// Removes the entry; an absent one is fine.
IoResult<void> autostart_disable(const std::filesystem::path& file = autostart_file());
bool autostart_present(const std::filesystem::path& file = autostart_file());

}  // namespace kv
