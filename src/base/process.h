#pragma once
// Child processes: an argv vector (never a shell), an explicit environment, a working folder, stdin from
// /dev/null, stdout and stderr drained while the child runs, the child in a process group of its own,
// and the whole group killed when the owning handle is dropped. Every child dies with this process (the
// parent-death signal, armed from a thread that lives as long as the process), and one started under a stop
// flag is killed with its group once the flag is set.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/async.h"
#include "base/threads.h"

namespace kv::process {

using Environment = std::map<std::string, std::string>;

// The application's PATH. It is read from the process environment once and kept behind a lock, so
// that refreshing it never calls setenv while threads run; every child gets it through its explicit
// environment. nullopt means "no PATH".
std::optional<std::string> app_path();
void set_app_path(std::optional<std::string> value);

// The environment a child gets by default: the variables of this process, with PATH replaced by the
// application's PATH.
Environment app_environment();

enum class Stream { Stdout, Stderr };

struct Command {
    std::string program;                         // a name (looked up on the child's PATH) or a path
    std::vector<std::string> args;
    Environment env = app_environment();         // the child's whole environment
    std::optional<std::filesystem::path> cwd;
    bool kill_on_drop = true;
    // Once set, a start is refused and a wait kills the child with its group; empty: the flag of the thread's
    // StopScope when spawned.
    StopFlag stop;
    // Kept so callers can state it; Linux has no console windows to hide.
    bool no_window = true;
    // Output handling: both streams are always drained. With `capture` the bytes are kept (up to
    // capture_limit each); with `on_line` every line is handed over as it arrives, decoded lossily,
    // from the process's reader thread. `inherit_output` sends both streams to this process's own.
    bool capture = true;
    bool capture_stderr = true;                  // false: standard error is drained and dropped
    std::size_t capture_limit = 64u << 20;
    std::function<void(Stream, std::string)> on_line;
    bool inherit_output = false;

    Command() = default;
    explicit Command(std::string prog) : program(std::move(prog)) {}
    Command& arg(std::string a) { args.push_back(std::move(a)); return *this; }
    Command& set_env(std::string name, std::string value) { env[std::move(name)] = std::move(value); return *this; }
    Command& remove_env(const std::string& name) { env.erase(name); return *this; }
    Command& dir(std::filesystem::path p) { cwd = std::move(p); return *this; }
};

struct ProcessError {
    enum Kind { NotFound, Spawn, TimedOut, Io, Stopped } kind = Spawn;
    std::string program;
    std::string detail;  // the system's text of the cause
    std::chrono::milliseconds limit{0};  // for TimedOut
    int os_code = 0;  // the system's error number of a failed start, 0 when there is none
    std::string message() const;
};

struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it
    bool success() const { return code && *code == 0; }
    std::string describe() const;  // "код 3", "сигнал 9"
};

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Splits a byte stream into lines at LF, dropping a CR before the LF (a last line without LF keeps its CR);
// invalid UTF-8 is decoded with U+FFFD and never stops the reading. A line longer than the bound (a progress
// bar redrawn with CR alone never ends) is cut at a character boundary and marked with kCutMark; the rest goes
// on as the next line. Each byte is looked at once, and at most the bound is held back.
class LineReader {
public:
    static constexpr std::size_t kMaxLine = 64 * 1024;
    static constexpr std::string_view kCutMark = "…";

    explicit LineReader(std::size_t max_line = kMaxLine) : max_line_(max_line ? max_line : 1) {}
    // Appends the complete lines found in the new bytes to `lines`.
    void feed(std::string_view bytes, std::vector<std::string>& lines);
    // The last line when the stream ended without a line feed.
    std::optional<std::string> finish();

private:
    std::string pending_;  // the start of a line: never a line feed in it
    std::size_t max_line_;
};

// An exited child stays a zombie until its handle is dropped, so that its number (and its group's) cannot be
// handed to another process while the handle may still signal it.
class Child {
public:
    static std::expected<Child, ProcessError> spawn(Command cmd);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const;
    // Waits for the exit without blocking a thread.
    Task<ExitStatus> wait();
    // Under a stop flag, the flag's rise kills the child: the status then says SIGKILL.
    ExitStatus wait_blocking();
    // The status when the child has ended within `limit`, else nullopt (the child keeps running). Ends early,
    // killing the child, when its stop flag rises.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    std::optional<ExitStatus> try_wait();
    // SIGKILL to the child, its process group and every descendant still known, then reaps it; nothing is
    // sent once the child was reaped (its number may be another's by then).
    void kill();

    // Waits (at most `limit`) until both output streams are at their end and returns what was captured.
    // A grandchild that still holds the streams open does not hold the caller beyond the limit.
    Output take_output(std::chrono::milliseconds limit = std::chrono::seconds(5));

    struct Impl;

private:
    explicit Child(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A child's run as an observer is told of it: the program as the command named it and the wall time from
// its start to the moment its end was learnt.
struct ChildRun {
    std::string program;
    std::chrono::nanoseconds wall{0};
    ExitStatus status;
};
using ChildObserver = std::function<void(const ChildRun&)>;
// Installs the observer every child started from now on reports to (an empty one removes it). It is called
// once per child, on the thread that learns the child's end; children started while none was installed are
// not timed at all. Meant for measurements such as the benchmarks.
void set_child_observer(ChildObserver observer);

// Runs the command to its end, at most `limit`: on time-out the whole group is killed and TimedOut
// returned. Blocking.
std::expected<Output, ProcessError> run(Command cmd, std::chrono::milliseconds limit);
// The same without blocking a runtime thread.
Task<std::expected<Output, ProcessError>> run_async(Command cmd, std::chrono::milliseconds limit);

// The pids of every living descendant of `pid` (children, grandchildren, …), read from /proc.
std::vector<pid_t> descendants(pid_t pid);
// Ends a process and all its descendants with SIGKILL (the process group too when it leads one).
void kill_tree(pid_t pid);
// True while the process exists and is not a zombie.
bool is_alive(pid_t pid);

// Finds an executable by name on a PATH list (":"-separated); a name with "/" is returned unchanged.
std::optional<std::string> find_program(std::string_view name, std::optional<std::string_view> path);

}  // namespace kv::process
