#pragma once
// Long loops on named threads of their own. Each loop ends when its stop flag is set; the owner stops and joins
// every one of them at shutdown, so no loop outlives what it uses.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace kv {

// A stop that, once raised, stays raised and wakes what waits on it: a sleep, a condition variable given its
// token, a socket poll with a callback of its own. Read and raised like an atomic flag.
class StopSignal {
public:
    bool load() const noexcept { return source_.stop_requested(); }
    // Only raising counts: a stop is never taken back.
    void store(bool raised) noexcept {
        if (raised) source_.request_stop();
    }
    std::stop_token token() const noexcept { return source_.get_token(); }

private:
    std::stop_source source_;
};

// Asks the one long-running loop holding it to end at its next check; false when made.
using StopFlag = std::shared_ptr<StopSignal>;
inline StopFlag make_stop_flag() { return std::make_shared<StopSignal>(); }
// Whether the flag is there and set.
inline bool raised(const StopFlag& flag) { return flag && flag->load(); }
// What a wait that the quit ended says of itself, whichever wait it was.
inline constexpr std::string_view kStoppedByQuit = "прервано: Korvane завершает работу";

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

// The flag's token; a token that never stops for none.
std::stop_token stop_token_of(const StopFlag& flag);

// Sleeps for `pause` unless `stopped` answers true first. A bare predicate rises with no wake-up of its own, so
// `stopped` is asked before the sleep and then at least every `step` (1 ms at the least). True when the whole
// pause passed, false when stopped.
bool sleep_unless(std::chrono::milliseconds pause, const std::function<bool()>& stopped,
                  std::chrono::milliseconds step = std::chrono::milliseconds(50));
// The same over a stop flag, which wakes the sleep itself: no looking in steps. A null flag never stops it.
bool sleep_unless(std::chrono::milliseconds pause, const StopFlag& stop);
// The same over the stop of this thread's innermost scope (stop_requested).
bool sleep_unless_stopped(std::chrono::milliseconds pause);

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
