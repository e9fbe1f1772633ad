#pragma once
// Long loops on named threads of their own. Each loop ends when its stop flag is set; the owner stops and joins
// every one of them at shutdown, so no loop outlives what it uses.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kv {

// Asks the one long-running loop holding it to end at its next check; false when made.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The stop flag of the work this thread is doing, for the layers beneath it that block on a peer (children,
// HTTP transfers): they end what they wait for as soon as the flag is set. Set for the length of a scope.
class StopScope {
public:
    explicit StopScope(StopFlag flag);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    StopFlag previous_;
};
// The flag of the innermost scope on this thread; null outside every scope.
const StopFlag& current_stop();
// True when the flag of the innermost scope is set.
bool stop_requested();

// Sleeps for `pause` unless `stopped` answers true first. A stop flag rises with no wake-up of its own, so
// `stopped` is asked before the sleep and then at least every `step` (1 ms at the least). True when the whole
// pause passed, false when stopped.
bool sleep_unless(std::chrono::milliseconds pause, const std::function<bool()>& stopped,
                  std::chrono::milliseconds step = std::chrono::milliseconds(50));
// The same over the stop of this thread's innermost scope (stop_requested).
bool sleep_unless_stopped(std::chrono::milliseconds pause, std::chrono::milliseconds step = std::chrono::milliseconds(50));

class LongThreads {
public:
    LongThreads() = default;
    LongThreads(const LongThreads&) = delete;
    LongThreads& operator=(const LongThreads&) = delete;
    ~LongThreads() { stop_all(); }

    // Runs `body` on a thread named `name` (at most 15 bytes); `stop` is the flag the body watches, set by
    // `stop_all`. What the body captures is released on its own thread as soon as it returns. False when the
    // system would not make a thread, or once `stop_all` has run.
    bool start(const char* name, StopFlag stop, std::function<void()> body);

    // Sets every flag, then waits for every thread. Starts after it are refused.
    void stop_all();

    // Threads started and not yet ended.
    std::size_t running() const;

private:
    struct Entry {
        std::thread thread;
        StopFlag stop;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    bool stopped_ = false;
};

}  // namespace kv
