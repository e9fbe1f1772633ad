#include "base/threads.h"

#include <pthread.h>

#include <algorithm>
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
bool stop_requested() { return t_stop && t_stop->load(); }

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

bool sleep_unless_stopped(std::chrono::milliseconds pause, std::chrono::milliseconds step) {
    return sleep_unless(pause, [] { return stop_requested(); }, step);
}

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
