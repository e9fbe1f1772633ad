#include "shell/page_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/desktop.h"
#include "shell/app_handle.h"
#include "ui/window_frame.h"

namespace kv {

PageMarks printable_marks(const std::map<std::string, double>& sent) {
    PageMarks kept;
    for (const auto& [name, ms] : sent)
        if (std::isfinite(ms) && !name.empty() && name.size() <= 16 &&
            std::ranges::all_of(name, [](char c) { return c >= 'a' && c <= 'z'; }))
            kept.emplace(name, ms);
    return kept;
}

std::string page_marks_line(const PageMarks& marks) {
    std::string line(kPageMarksPrefix);
    for (const auto& [name, ms] : marks) fmt::format_to(std::back_inserter(line), " {}={:.0f}", name, ms);
    return line;
}

bool report_interface_drawn(Desktop& desktop, std::atomic<bool>& printed, const PageMarks& marks,
                            const std::function<void(std::string)>& print) {
    if (!desktop.has_window("main") || printed.exchange(true)) return false;
    // One write for both lines: a reader that waits for the first finds the second with it.
    std::string out = fmt::format("{}\n", kInterfaceDrawnLine);
    if (!marks.empty()) out += page_marks_line(marks) + "\n";
    if (print) {
        print(std::move(out));
        return true;
    }
    log::write_lines(log::Level::Info, "korvane::shell", out);
    return true;
}

namespace {

cmd::Result interface_drawn(cmd::Context& ctx, const cmd::Args& args) {
    // The first window's first screen only: a reload or a second page draws nothing new for a start.
    static std::atomic<bool> printed{false};
    // Marks that do not read as a map of numbers are left out, never a reason to leave the line out.
    auto marks = args.optional<std::map<std::string, double>>("marks");
    PageMarks kept = marks && *marks ? printable_marks(**marks) : PageMarks{};
    // After the window's own line of the page drawn, whichever news comes first.
    (void)report_interface_drawn(ctx.app->desktop(), printed, kept, print_after_page_drawn);
    return nullptr;
}

}  // namespace

cmd::Table page_commands() { return {{"interface_drawn", cmd::Runs::task, interface_drawn}}; }

}  // namespace kv
