#pragma once
// The commands behind the access screen's people: the guest list as the bot reads it, saving and removing a
// person (written to the settings file at once and, in node mode, told to the paired Mac), and whether the guest
// bot has a token to run with.
#include "shell/command.h"

namespace kv {

cmd::Table people_commands();

}  // namespace kv
