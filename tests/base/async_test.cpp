#include "base/async.h"

#include <atomic>
#include <future>
#include <set>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kv {
namespace {

using namespace std::chrono_literals;

class AsyncTest : public ::testing::Test {
protected:
    Runtime rt{RuntimeOptions{.workers = 4}};
};

TEST_F(AsyncTest, MutexKeepsCriticalSectionsApartAndServesInArrivalOrder) {
    AsyncMutex m;
    int inside = 0, max_inside = 0, counter = 0;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 50; ++i) {
        tasks.push_back(spawn([&]() -> Task<void> {
            for (int k = 0; k < 20; ++k) {
                auto g = co_await m.lock();
                max_inside = std::max(max_inside, ++inside);
                int seen = counter;
                co_await sleep_for(0us);  // give other tasks every chance to barge in
                counter = seen + 1;
                --inside;
            }
        }));
    }
    block_on([&]() -> Task<void> {
        for (auto& t : tasks) EXPECT_TRUE(co_await t.join());
    }());
    EXPECT_EQ(counter, 1000);
    EXPECT_EQ(max_inside, 1);

    // FIFO: waiters queued one after another get the lock in that order.
    std::vector<int> order;
    block_on([&]() -> Task<void> {
        auto held = co_await m.lock();
        std::vector<TaskHandle> waiters;
        for (int i = 0; i < 8; ++i) {
            waiters.push_back(spawn([&, i]() -> Task<void> {
                auto g = co_await m.lock();
                order.push_back(i);
            }));
            co_await sleep_for(5ms);  // make sure waiter i is queued before i+1
        }
        held.unlock();
        for (auto& w : waiters) co_await w.join();
    }());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(AsyncTest, GuardIsReleasedWhenTheHolderUnwinds) {
    AsyncMutex m;
    EXPECT_THROW(block_on([&]() -> Task<void> {
                     auto g = co_await m.lock();
                     co_await sleep_for(1ms);
                     throw std::runtime_error("boom");
                 }()),
                 std::runtime_error);
    EXPECT_TRUE(m.try_lock().has_value());

    // An aborted task that waits while holding the lock gives it back too.
    auto holder = spawn([&]() -> Task<void> {
        auto g = co_await m.lock();
        co_await sleep_for(1h);
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(m.try_lock().has_value());
    holder.abort();
    EXPECT_FALSE(block_on(holder.join()));
    auto g = m.blocking_lock();
    EXPECT_TRUE(g.owns());
}

TEST_F(AsyncTest, TimedOutLockWaiterLeavesTheQueue) {
    AsyncMutex m;
    auto g = m.blocking_lock();
    auto got = block_on(timeout(20ms, [&]() -> Task<int> {
        auto inner = co_await m.lock();
        co_return 1;
    }()));
    EXPECT_FALSE(got.has_value());
    g.unlock();
    // The cancelled waiter must not have been handed the lock.
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST_F(AsyncTest, NotifyKeepsOnePermitAndWakesAllWaiters) {
    Notify n;
    n.notify_one();
    n.notify_one();  // permits do not add up
    EXPECT_TRUE(block_on(timeout_void(1s, n.notified())));
    EXPECT_FALSE(block_on(timeout_void(30ms, n.notified())));

    std::atomic<int> woke = 0;
    std::vector<TaskHandle> ws;
    for (int i = 0; i < 5; ++i) ws.push_back(spawn([&]() -> Task<void> { co_await n.notified(); ++woke; }));
    std::this_thread::sleep_for(30ms);
    n.notify_waiters();
    block_on([&]() -> Task<void> { for (auto& w : ws) co_await w.join(); }());
    EXPECT_EQ(woke, 5);
    // notify_waiters leaves no permit behind.
    EXPECT_FALSE(block_on(timeout_void(30ms, n.notified())));
}

TEST_F(AsyncTest, WatchShowsCurrentValueAndWakesOnChange) {
    Watch<std::string> w("connecting");
    auto rx = w.subscribe();
    EXPECT_EQ(rx.borrow(), "connecting");
    EXPECT_FALSE(rx.has_changed());
    auto waiter = spawn([&]() -> Task<void> {
        EXPECT_TRUE(co_await rx.changed());
        EXPECT_EQ(rx.borrow(), "online");
    });
    std::this_thread::sleep_for(20ms);
    w.send("online");
    EXPECT_TRUE(block_on(waiter.join()));

    // A late receiver sees only the newest of several changes.
    auto rx2 = w.subscribe();
    w.send("a");
    w.send("b");
    EXPECT_TRUE(block_on(rx2.changed()));
    EXPECT_EQ(rx2.borrow(), "b");
    EXPECT_FALSE(block_on(timeout(30ms, rx2.changed())).has_value());
}

TEST_F(AsyncTest, WatchReceiverLearnsThatTheSenderIsGone) {
    auto w = std::make_unique<Watch<int>>(1);
    auto rx = w->subscribe();
    w.reset();
    EXPECT_FALSE(block_on(rx.changed()));
    EXPECT_EQ(rx.borrow(), 1);
}

TEST_F(AsyncTest, BroadcastDeliversToEveryReceiverAndReportsLag) {
    Broadcast<int> b(4);
    auto fast = b.subscribe();
    auto slow = b.subscribe();
    std::vector<int> got_fast;
    std::atomic<int> taken = 0;
    auto reader = spawn([&]() -> Task<void> {
        for (int i = 0; i < 10; ++i) {
            auto v = co_await fast.recv();
            if (v) got_fast.push_back(*v);
            ++taken;
        }
    });
    // Each value is sent once the fast receiver has taken the one before, so only the slow one can fall behind,
    // however late the reader's thread runs.
    for (int i = 0; i < 10; ++i) {
        b.send(i);
        for (int w = 0; w < 10000 && taken.load() <= i; ++w) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(block_on(reader.join()));
    EXPECT_EQ(got_fast, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // The slow one missed six values and goes on with the oldest one kept.
    auto first = block_on(slow.recv());
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind, RecvError::Lagged);
    EXPECT_EQ(first.error().missed, 6u);
    std::vector<int> rest;
    for (int i = 0; i < 4; ++i) rest.push_back(*block_on(slow.recv()));
    EXPECT_EQ(rest, (std::vector<int>{6, 7, 8, 9}));
    EXPECT_FALSE(slow.try_recv().has_value());
}

TEST_F(AsyncTest, BroadcastReceiverSeesCloseAfterTheLastValue) {
    auto b = std::make_unique<Broadcast<int>>(8);
    auto rx = b->subscribe();
    b->send(7);
    b.reset();
    EXPECT_EQ(*block_on(rx.recv()), 7);
    auto end = block_on(rx.recv());
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, RecvError::Closed);
}

TEST_F(AsyncTest, LongBlockingJobsDoNotStarveShortOnes) {
    std::atomic<bool> release = false;
    std::vector<TaskHandle> long_jobs;
    for (int i = 0; i < 6; ++i)
        long_jobs.push_back(spawn([&]() -> Task<void> {
            co_await spawn_blocking([&] { while (!release) std::this_thread::sleep_for(1ms); });
        }));
    std::this_thread::sleep_for(20ms);
    auto t0 = std::chrono::steady_clock::now();
    int v = block_on([]() -> Task<int> { co_return co_await spawn_blocking([] { return 42; }); }());
    EXPECT_EQ(v, 42);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_GE(rt.blocking_threads(), 7);
    release = true;
    block_on([&]() -> Task<void> { for (auto& t : long_jobs) co_await t.join(); }());
}

TEST_F(AsyncTest, BlockingJobExceptionReachesTheAwaiter) {
    EXPECT_THROW(block_on([]() -> Task<void> {
                     co_await spawn_blocking([]() -> int { throw std::runtime_error("x"); });
                 }()),
                 std::runtime_error);
}

TEST_F(AsyncTest, TimeoutPassesResultsAndExceptionsThrough) {
    auto quick = block_on(timeout(1s, []() -> Task<int> { co_await sleep_for(1ms); co_return 5; }()));
    EXPECT_EQ(quick, 5);
    auto t0 = std::chrono::steady_clock::now();
    auto slow = block_on(timeout(30ms, []() -> Task<int> { co_await sleep_for(10s); co_return 5; }()));
    EXPECT_FALSE(slow.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // A failure inside ends the wait at once rather than after the time limit.
    t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(block_on(timeout(5s, []() -> Task<int> { throw std::runtime_error("bad"); co_return 1; }())),
                 std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(AsyncTest, IntervalTicksAtOnceThenEveryPeriod) {
    auto elapsed = block_on([]() -> Task<std::chrono::steady_clock::duration> {
        Interval iv(20ms);
        auto t0 = std::chrono::steady_clock::now();
        co_await iv.tick();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 15ms);
        for (int i = 0; i < 3; ++i) co_await iv.tick();
        co_return std::chrono::steady_clock::now() - t0;
    }());
    EXPECT_GE(elapsed, 60ms);
    EXPECT_LT(elapsed, 1s);
}

TEST_F(AsyncTest, MainExecutorRunsJobsInOrderOnOneThread) {
    std::mutex m;
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    std::promise<void> done;
    for (int i = 0; i < 20; ++i)
        post_main([&, i] {
            {
                std::lock_guard l(m);
                seen.push_back(i);
                threads.insert(std::this_thread::get_id());
            }
            // Signalled only once the lock is released: the test's locals die as soon as it wakes.
            if (i == 19) done.set_value();
        });
    done.get_future().wait();
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(threads.size(), 1u);
}

TEST(AsyncRuntime, BlockOnFromAWorkerIsRefused) {
    Runtime rt;
    EXPECT_TRUE(block_on([]() -> Task<bool> {
        co_return co_await spawn_blocking([] {
            // A blocking-pool thread may block on the runtime.
            return block_on([]() -> Task<bool> { co_return true; }());
        });
    }()));
    std::atomic<bool> refused = false;
    auto t = spawn([&]() -> Task<void> {
        try {
            block_on([]() -> Task<void> { co_return; }());
        } catch (const std::logic_error&) {
            refused = true;
        }
        co_return;
    });
    block_on(t.join());
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(AsyncRuntime, TearsDownWithTasksStillWaiting) {
    using namespace std::chrono_literals;
#if defined(__SANITIZE_ADDRESS__)
    // Tasks orphaned by the teardown are never freed; the leak checker would report them.
    GTEST_SKIP() << "leaks on purpose";
#endif
    Notify never;
    AsyncMutex m;
    auto held = m.blocking_lock();
    {
        Runtime rt;
        spawn([]() -> Task<void> { co_await sleep_for(1h); });
        spawn([&]() -> Task<void> { co_await never.notified(); });
        spawn([&]() -> Task<void> { auto g = co_await m.lock(); });
        std::this_thread::sleep_for(20ms);
    }
    // The runtime is gone; its parked waiters were dropped with it and nothing hangs or crashes.
    SUCCEED();
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A blocking job's thread has ended, its thread-locals destroyed, once its runtime is gone: what a library keeps
// per thread (OpenSSL's error state) is freed before the process goes on, not while it exits.
TEST(AsyncRuntime, ItsBlockingThreadsHaveEndedWhenItIsGone) {
    using namespace std::chrono_literals;
    static std::atomic<int> destroyed{0};
    struct Kept {
        ~Kept() {
            std::this_thread::sleep_for(50ms);  // a slow thread end is still waited for
            ++destroyed;
        }
    };
    {
        Runtime rt;
        for (int i = 0; i < 3; ++i)
            block_on(spawn_blocking([] {
                static thread_local Kept kept;
                (void)&kept;
            }));
    }
    EXPECT_GE(destroyed.load(), 1);
    {
        // Threads that left while idle are joined as well.
        Runtime rt(RuntimeOptions{.blocking_idle = 1ms});
        block_on(spawn_blocking([] {
            static thread_local Kept kept;
            (void)&kept;
        }));
        std::this_thread::sleep_for(20ms);
        block_on(spawn_blocking([] {}));
    }
    EXPECT_GE(destroyed.load(), 2);
}

TEST(AsyncRuntime, ItStaysCurrentUntilItsLastThreadIsGone) {
    using namespace std::chrono_literals;
    std::atomic<Runtime*> seen_by_worker{nullptr}, seen_by_pool{nullptr};
    std::atomic<int> started{0};
    std::atomic<bool> posted_ran{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Runtime* made = nullptr;
    {
        Runtime rt;
        made = &rt;
        spawn([&]() -> Task<void> {
            ++started;
            released.wait();
            // Late, once the teardown has begun: the dying runtime must still be the one found.
            std::this_thread::sleep_for(50ms);
            seen_by_worker = &runtime();
            post_main([&] { posted_ran = true; });
            co_return;
        });
        spawn_blocking_detached([&] {
            ++started;
            released.wait();
            std::this_thread::sleep_for(100ms);
            seen_by_pool = &runtime();
        });
        while (started < 2) std::this_thread::yield();
        release.set_value();
    }
    EXPECT_EQ(seen_by_worker.load(), made);
    EXPECT_EQ(seen_by_pool.load(), made);
    // Posted while the main-thread queue still drained: it ran before the runtime ended.
    EXPECT_TRUE(posted_ran);
}

TEST(AsyncRuntime, NotifyLosesNoWakeUpToTimedOutWaiters) {
    using namespace std::chrono_literals;
    Runtime rt{RuntimeOptions{.workers = 4}};
    Notify n;
    constexpr int kWaiters = 16, kRounds = 3000;
    std::atomic<int> consumed{0};
    std::atomic<bool> stop{false};
    std::vector<TaskHandle> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(spawn([&, i]() -> Task<void> {
            // Time-outs so short that many of them fire just as the permit is granted.
            auto limit = std::chrono::microseconds(20 + 10 * (i % 8));
            while (!stop) {
                if (co_await timeout_void(limit, n.notified())) ++consumed;
            }
        }));
    }
    // Every permit must be taken by somebody: a lost one leaves the count behind for good.
    // (The notify_waiters at the end wakes more than these rounds.)
    bool all = block_on([&]() -> Task<bool> {
        for (int round = 1; round <= kRounds; ++round) {
            n.notify_one();
            for (int spins = 0; consumed < round; ++spins) {
                if (spins > 20'000) co_return false;  // some 20 s without anybody taking the permit
                co_await sleep_for(1ms);
            }
        }
        co_return true;
    }());
    stop = true;
    n.notify_waiters();
    block_on([&]() -> Task<void> {
        for (auto& w : waiters) co_await w.join();
    }());
    EXPECT_TRUE(all) << consumed << " wake-ups taken of " << kRounds;
}

TEST_F(AsyncTest, OneshotHandsOverOneValueAndTellsWhoLeft) {
    {
        auto [tx, rx] = Oneshot<std::string>::make();
        auto waiting = spawn([&rx = rx]() -> Task<void> {
            auto v = co_await rx.recv();
            EXPECT_EQ(v, std::optional<std::string>("answer"));
        });
        EXPECT_TRUE(tx.receiver_alive());
        EXPECT_TRUE(tx.send("answer"));
        EXPECT_FALSE(tx.send("second"));
        EXPECT_TRUE(block_on(waiting.join()));
    }
    {
        // The sender goes without sending: the waiting receiver wakes with nothing.
        auto [tx, rx] = Oneshot<int>::make();
        auto waiting = spawn([&rx = rx]() -> Task<void> { EXPECT_EQ(co_await rx.recv(), std::nullopt); });
        { auto gone = std::move(tx); }
        EXPECT_TRUE(block_on(waiting.join()));
        EXPECT_TRUE(rx.sender_gone());
    }
    {
        // A value sent before the sender went stays readable.
        auto [tx, rx] = Oneshot<int>::make();
        tx.send(7);
        { auto gone = std::move(tx); }
        EXPECT_EQ(block_on(rx.recv()), std::optional<int>(7));
    }
    {
        // The receiver goes: the sender sees it and its value is dropped.
        auto [tx, rx] = Oneshot<int>::make();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.receiver_alive());
        EXPECT_FALSE(tx.send(1));
    }
    {
        // A receive given up by its time limit leaves the slot usable.
        auto [tx, rx] = Oneshot<int>::make();
        EXPECT_EQ(block_on(timeout(1ms, rx.recv())), std::nullopt);
        tx.send(3);
        EXPECT_EQ(rx.try_recv(), std::optional<int>(3));
    }
}

}  // namespace
}  // namespace kv
