#pragma once
// interface_drawn: the page tells the program that the interface's first screen, drawn with its first state, is on
// the screen; a window prints it beside its own marks ("окно показано", "страница нарисована").
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/command.h"

namespace kv {

class Desktop;

inline constexpr std::string_view kInterfaceDrawnLine = "интерфейс нарисован";
// The page's own marks of that start, in milliseconds from its navigation ("paint" the start mark's first paint,
// "script" the interface's script running, "bridge" the connection open, "state" the first state in, "drawn"):
// printed on the next line, where a profile of a start reads them beside the window's own marks.
inline constexpr std::string_view kPageMarksPrefix = "отметки страницы, мс:";

using PageMarks = std::map<std::string, double, std::less<>>;

// The marks the page sent that can be printed as they are: short names of small latin letters (nothing the page
// sends can start a line of its own), finite values; the rest are left out, never the line.
PageMarks printable_marks(const std::map<std::string, double>& sent);

// " name=value" for each mark, rounded to the millisecond, after the prefix.
std::string page_marks_line(const PageMarks& marks);

// Prints the line once per `printed` flag, and only where the main window exists (a browser tab of a headless
// start draws nothing of the program's), then the page's marks when it sent any, both through `print` (stdout at
// once unless given); true when it printed.
bool report_interface_drawn(Desktop& desktop, std::atomic<bool>& printed, const PageMarks& marks = {},
                            const std::function<void(std::string)>& print = {});

cmd::Table page_commands();

}  // namespace kv
