#pragma once
// interface_drawn: the page tells the program that the interface's first screen, drawn with its first state, is on
// the screen; a window prints it beside its own marks ("окно показано", "страница нарисована").
#include <atomic>
#include <string_view>

#include "shell/command.h"

namespace kv {

class Desktop;

inline constexpr std::string_view kInterfaceDrawnLine = "интерфейс нарисован";

// Prints the line once per `printed` flag, and only where the main window exists (a browser tab of a headless
// start draws nothing of the program's); true when it printed.
bool report_interface_drawn(Desktop& desktop, std::atomic<bool>& printed);

cmd::Table page_commands();

}  // namespace kv
