#include "shell/page_commands.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/desktop.h"
#include "shell/app_handle.h"

namespace kv {

bool report_interface_drawn(Desktop& desktop, std::atomic<bool>& printed) {
    if (!desktop.has_window("main") || printed.exchange(true)) return false;
    fmt::print(stdout, "{}\n", kInterfaceDrawnLine);
    std::fflush(stdout);
    return true;
}

namespace {

cmd::Result interface_drawn(cmd::Context& ctx, const cmd::Args&) {
    // The first window's first screen only: a reload or a second page draws nothing new for a start.
    static std::atomic<bool> printed{false};
    (void)report_interface_drawn(ctx.app->desktop(), printed);
    return nullptr;
}

}  // namespace

cmd::Table page_commands() { return {{"interface_drawn", cmd::Runs::task, interface_drawn}}; }

}  // namespace kv
