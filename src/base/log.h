#pragma once
// Log lines of the subsystems: information to standard output, warnings to standard error, the text alone, its
// control characters escaped.
// Each line leaves in one write, so lines of different threads never mix. The target names the module that
// logs; it is not printed, but a test that captures the lines sees it.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kv::log {

enum class Level { Info, Warn };

struct Line {
    Level level = Level::Info;
    std::string target;
    std::string text;
    bool operator==(const Line&) const = default;
};

// Text made safe for a terminal line: control characters (C0, DEL, C1) written as "\x1b" or "\u{85}", a
// backslash doubled, bytes that are not UTF-8 as "\xff"; everything else as it stands. Every line leaves so.
std::string escape_controls(std::string_view s);

// A JSON text for a terminal, as a program's result that others parse (korvane-call's answer): the control
// characters JSON lets stand in a string (DEL, the C1 controls) written as its "\u007f" escapes, so the text
// reads back the same and shows them, never acts on the terminal. Other control characters, which a valid text
// holds only as white space between its parts (tab, line feed, carriage return), are escaped too except those.
std::string escape_controls_json(std::string_view json);

void info(std::string_view target, std::string_view text);
void warn(std::string_view target, std::string_view text);
void write(Level level, std::string_view target, std::string_view text);
// A text of our own of several lines (each ended by a line break, the last one may not be), left in one write
// so a reader waiting for the first finds the rest with it; each line escaped as write() escapes one. A text from
// outside never comes here: its line break would begin a line of its own.
void write_lines(Level level, std::string_view target, std::string_view text);

// While one exists, lines go to it instead of the streams, as they were given (the newest capture wins; the
// previous one is restored when it ends). For tests.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Line> lines() const;
    // Lines of one target only.
    std::vector<Line> lines(std::string_view target) const;

private:
    friend void write(Level, std::string_view, std::string_view);
    friend void write_lines(Level, std::string_view, std::string_view);
    void add(Line line);

    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    Capture* previous_ = nullptr;
};

}  // namespace kv::log
