#include "base/threads.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <utility>

namespace kv {

namespace {

thread_local StopFlag t_stop;

void join_unless_self(std::thread& t) {
    if (!t.joinable()) return;
    // The last owner of the set can be one of its own loops, releasing what it captured on the way out.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
}

}  // namespace

StopScope::StopScope(StopFlag flag) : previous_(std::exchange(t_stop, std::move(flag))) {}
StopScope::~StopScope() { t_stop = std::move(previous_); }
const StopFlag& current_stop() { return t_stop; }
bool stop_requested() { return raised(t_stop); }

bool sleep_unless(std::chrono::milliseconds pause, const std::function<bool()>& stopped,
                  std::chrono::milliseconds step) {
    using Clock = std::chrono::steady_clock;
    step = std::max(step, std::chrono::milliseconds(1));
    // A deadline rather than a sum of naps: a nap that oversleeps on a loaded machine does not lengthen the pause.
    const auto until = Clock::now() + pause;
    for (;;) {
        if (stopped()) return false;
        auto now = Clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, step));
    }
}

std::stop_token stop_token_of(const StopFlag& flag) { return flag ? flag->token() : std::stop_token{}; }

bool sleep_unless(std::chrono::milliseconds pause, const StopFlag& stop) {
    const std::stop_token token = stop_token_of(stop);
    if (token.stop_requested()) return false;
    const auto until = std::chrono::steady_clock::now() + pause;
    if (!token.stop_possible()) {
        std::this_thread::sleep_until(until);
        return true;
    }
    // Nothing else notifies this variable: the wait ends at the stop (its callback notifies) or at the deadline.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    return !cv.wait_until(l, token, until, [] { return false; }) && !token.stop_requested();
}

bool sleep_unless_stopped(std::chrono::milliseconds pause) { return sleep_unless(pause, current_stop()); }

bool LongThreads::start(const char* name, StopFlag stop, std::function<void()> body) {
    std::vector<Entry> ended;
    bool started = false;
    {
        std::lock_guard l(mutex_);
        if (stopped_) return false;
        // Loops that ended (a restarted one, say) are joined here rather than kept until shutdown.
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->ended->load()) {
                ended.push_back(std::move(*it));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        auto flag = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread t([name, flag, body = std::move(body)]() mutable {
                pthread_setname_np(pthread_self(), name);
                body();
                body = nullptr;
                flag->store(true);
            });
            entries_.push_back(Entry{std::move(t), std::move(stop), flag});
            started = true;
        } catch (const std::system_error&) {
        }
    }
    for (Entry& e : ended) join_unless_self(e.thread);
    return started;
}

void LongThreads::stop_all() {
    std::vector<Entry> all;
    {
        std::lock_guard l(mutex_);
        stopped_ = true;
        all.swap(entries_);
    }
    for (Entry& e : all)
        if (e.stop) e.stop->store(true);
    for (Entry& e : all) join_unless_self(e.thread);
}

std::size_t LongThreads::running() const {
    std::lock_guard l(mutex_);
    std::size_t n = 0;
    for (const Entry& e : entries_)
        if (!e.ended->load()) ++n;
    return n;
}

}  // namespace kv
