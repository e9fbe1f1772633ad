#pragma once
// What every interface command is: a name, where it runs, and a body that turns page arguments into one JSON
// value or one error text. Subsystems write their bodies against this; the shell's dispatcher runs them.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/threads.h"

namespace kv {

struct AppState;
class LinkRuntime;
class AppHandle;
namespace jobs {
class JobList;
}

namespace cmd {

// A body's answer: the value the page's promise resolves with, or the text it is rejected with, unchanged.
using Result = std::expected<json::Json, std::string>;

// `main`: synchronously on the main thread, in arrival order; `task`: each call on its own, side by side.
enum class Runs { main, task };

// The registered states a body may use; they exist before the first window does.
struct Context {
    AppState* state = nullptr;
    LinkRuntime* runtime = nullptr;
    jobs::JobList* list = nullptr;
    AppHandle* app = nullptr;
    // Room for an answer of so many bytes (its whole text) in the bridge's reserve for large answers, asked by a
    // body that learns its answer's size only as it works (a page's fetch): true once the answer may be built,
    // false when the room did not come within the wait. Unset outside the bridge, where any answer may be built.
    std::function<bool(std::size_t bytes, std::chrono::milliseconds wait)> answer_room = {};
    // Raised once the calling page has gone (its window closed or reloaded, the bridge stopped): work done only
    // for the page ends then. Unset outside the bridge.
    StopFlag page = {};
};

// The page arguments of one call, read in parameter order. Keys the command does not declare are ignored.
class Args {
public:
    Args(std::string command, json::Value args);

    // A required argument: a missing key or a value of another type rejects the call with
    // "invalid args `{key}` for command `{command}`: {cause}".
    template <class T>
    std::expected<T, std::string> required(std::string_view key) const {
        const json::Value* v = find(key);
        if (!v) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
        auto r = json::decode<T>(*v);
        if (!r) return std::unexpected(invalid(key, r.error().message()));
        return std::move(*r);
    }

    // An optional argument: an absent key and null both give none.
    template <class T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
        const json::Value* v = find(key);
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = json::decode<T>(*v);
        if (!r) return std::unexpected(invalid(key, r.error().message()));
        return std::optional<T>(std::move(*r));
    }

    const std::string& command() const { return command_; }

private:
    const json::Value* find(std::string_view key) const;
    std::string invalid(std::string_view key, const std::string& cause) const;

    std::string command_;
    json::Value args_;
};

using Body = std::function<Result(Context&, const Args&)>;

// An answer the body wrote itself as compact JSON text: the very bytes the writer gives for its tree, which the
// dispatcher sends as they are. For an answer so large that building, writing and freeing its tree would cost
// more than the work behind it.
using Text = std::expected<std::string, std::string>;
using TextBody = std::function<Text(Context&, const Args&)>;

// A bound of a command's own on each caller's calls, for one that waits on what the program does not control (the
// server a dashboard page asks). The caller is what the call's token names (a window, or bridge.json's key), not
// its socket: a token may open any number of sockets. At most `running` of one caller's calls run at once, so no
// caller takes the blocking pool the rest of the program needs; up to `waiting` more wait for a turn without a
// thread; the ones beyond are refused with `refusal`. One caller's calls never wait for another's, and those of a
// page that went are not started.
struct Limit {
    std::size_t running = 1;
    std::size_t waiting = 0;
    std::string refusal;
};

struct Command {
    std::string name;
    Runs runs;
    Body body;           // unset when `text` answers
    TextBody text = {};  // when set, answers in place of `body`
    std::optional<Limit> limit = {};  // a task command's own bound; none: each call runs at once
};

// The call's answer as the bridge carries it: compact JSON text, or the error text. A tree that cannot be
// written as JSON gives the writer's error text.
Text answer_text(const Command& command, Context& ctx, const Args& args);
// The call's answer as a tree, however the body answers (in-process callers and tests).
Result answer_tree(const Command& command, Context& ctx, const Args& args);

using Table = std::vector<Command>;

}  // namespace cmd
}  // namespace kv
