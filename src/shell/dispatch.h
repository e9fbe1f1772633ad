#pragma once
// The command dispatcher: every page call that is not a shell operation comes here, is matched against the
// command table by its exact name and answered by its body. Synchronous commands run one at a time on the
// main-thread executor, in the order the calls arrived; every other command runs on its own on the task
// executor, so a slow one never holds up the rest.
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "bridge/call.h"
#include "shell/command.h"

namespace kv {

using Poster = std::function<void(std::function<void()>)>;

struct Executors {
    Poster main;  // runs jobs one at a time, in order (the window thread, or a dispatcher thread headless)
    Poster task;  // runs each job on its own thread of a pool where blocking is allowed
};

// The runtime's executors: the main-thread executor and the blocking pool.
Executors runtime_executors();

class Dispatcher {
public:
    Dispatcher(cmd::Table table, cmd::Context context, Executors executors);

    // Takes a call from the bridge (any thread, never blocks): the call is matched and dispatched on the
    // main-thread executor, so a call that arrives while a synchronous command runs waits for it.
    void deliver(bridge::Call call);

    // On the main thread: true for a name of the table, after answering the call (synchronous command) or
    // handing it to a task that will; false for any other name, leaving the call unanswered.
    bool invoke_handler(bridge::Call& call);

    const cmd::Command* find(std::string_view name) const;

    // Refuses every call from now on and waits, at most `limit`, until no command body runs any more; true when
    // none does, so the table, the context and the dispatcher itself may go. Calls still queued are answered
    // with the refusal, without touching the dispatcher.
    bool close(std::chrono::milliseconds limit);

    // The answer to a call that comes once the application is ending.
    static constexpr std::string_view kClosing = "Korvane завершает работу";

    // Whether calls are still taken and how many bodies run; shared with the jobs in the executors' queues.
    struct Intake {
        std::mutex m;
        std::condition_variable idle;
        bool closed = false;
        int running = 0;
    };

    // The turns of a command with a limit of its own; shared with the jobs that hold one.
    struct Gate;

private:
    void answer(const cmd::Command& command, bridge::Call& call);
    std::shared_ptr<Gate> gate_of(const cmd::Command& command) const;

    cmd::Table table_;
    cmd::Context context_;
    Executors executors_;
    // Commands by name length: the match compares only names of the same length.
    std::array<std::vector<const cmd::Command*>, 32> by_length_;
    std::shared_ptr<Intake> intake_ = std::make_shared<Intake>();
    std::vector<std::pair<const cmd::Command*, std::shared_ptr<Gate>>> gates_;
};

}  // namespace kv
