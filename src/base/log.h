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

void info(std::string_view target, std::string_view text);
void warn(std::string_view target, std::string_view text);
void write(Level level, std::string_view target, std::string_view text);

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
    void add(Line line);

    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    Capture* previous_ = nullptr;
};

}  // namespace kv::log
