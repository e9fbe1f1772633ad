#pragma once
// The worlds screen's commands: thin bodies over the world store's commands.
#include <chrono>
#include <string_view>

#include "shell/command.h"

namespace kv {

// A world's view takes the bridge's reserve for large answers at its size (a lore and a log may hold megabytes);
// this long it waits for room while other large answers hold it.
inline std::chrono::milliseconds world_room_wait{std::chrono::seconds(40)};
inline constexpr std::string_view kWorldNoRoom =
    "мир не уместился в ответ: другие большие ответы заняли место для них — повторите позже";

cmd::Table world_commands();

}  // namespace kv
