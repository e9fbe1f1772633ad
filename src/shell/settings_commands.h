#pragma once
// The commands that read and change the settings record: get_config, set_channel, set_meetings_folder,
// finish_setup.
#include <filesystem>

#include "base/json.h"
#include "shell/command.h"

namespace kv {

// The view of a recordings folder: free space in whole GiB, one hour of recording counted per GiB, and a
// warning under 20 GiB.
json::Json folder_info(const std::filesystem::path& folder);
json::Json folder_info_for(const std::filesystem::path& folder, std::uint64_t free_gb);

cmd::Table settings_commands();

}  // namespace kv
