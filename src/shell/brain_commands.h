#pragma once
// The brain and spend commands whose work is built: brain_ask, brain_ready, brain_machine, brain_spending,
// spend_report.
#include <chrono>

#include "shell/command.h"

namespace kv {

// How long a question waits for the paired brain before the answer is given up (node mode) or the local router
// takes it (the other modes).
struct AskWaits {
    std::chrono::milliseconds node{std::chrono::seconds(120)};
    std::chrono::milliseconds other{std::chrono::seconds(3)};
};

cmd::Table brain_commands(AskWaits waits = {});

}  // namespace kv
