#pragma once
// read_note and send_to_telegram: the recordings screen's reader of a meeting's files and its send to Telegram.
#include <chrono>

#include "shell/command.h"

namespace kv {

// The time limit of each message sent to Telegram.
inline std::chrono::milliseconds telegram_send_timeout{30'000};

cmd::Table note_commands();

}  // namespace kv
