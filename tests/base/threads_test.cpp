#include "base/threads.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

using namespace kv;
using namespace std::chrono_literals;

namespace {

void loop_until(const StopFlag& stop) {
    while (!stop->load()) std::this_thread::sleep_for(1ms);
}

}  // namespace

TEST(LongThreads, StopAllSetsEveryFlagAndJoinsAndLaterStartsAreRefused) {
    LongThreads threads;
    std::atomic<int> ended = 0;
    for (const char* name : {"loop-a", "loop-b"}) {
        StopFlag stop = make_stop_flag();
        ASSERT_TRUE(threads.start(name, stop, [stop, &ended] {
            loop_until(stop);
            ++ended;
        }));
    }
    EXPECT_EQ(threads.running(), 2u);
    threads.stop_all();
    EXPECT_EQ(ended.load(), 2);
    EXPECT_EQ(threads.running(), 0u);
    bool ran = false;
    EXPECT_FALSE(threads.start("late", make_stop_flag(), [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(LongThreads, ALoopHoldingTheLastOwnerEndsWithoutJoiningItself) {
    // The loop's capture is the only owner left once the test lets go; it is released on the loop's own thread.
    auto threads = std::make_shared<LongThreads>();
    StopFlag stop = make_stop_flag();
    auto released = std::make_shared<std::atomic<bool>>(false);
    struct Marker {
        std::shared_ptr<std::atomic<bool>> released;
        ~Marker() { released->store(true); }
    };
    ASSERT_TRUE(threads->start("owner", stop, [stop, keep = threads, m = std::shared_ptr<Marker>(new Marker{released})] {
        loop_until(stop);
    }));
    threads.reset();
    stop->store(true);
    for (int i = 0; i < 10000 && !released->load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(released->load());
}

// How many looks the sleep takes before it ends: a stop seen at the n-th look ends an hour's pause there; a pause
// that is over is ended by the look that follows its last nap.
TEST(SleepUnless, EndsAtTheLookThatSeesTheStop) {
    struct Case {
        std::chrono::milliseconds pause;
        int stop_at;  // the look that answers "stopped"; 0: none does
        bool slept;
        int looks;
    };
    const Case cases[] = {
        {1h, 1, false, 1},  // stopped before it starts: no nap at all
        {1h, 4, false, 4},
        {0ms, 0, true, 1},
        {0ms, 1, false, 1},  // even no pause tells a stop
        {-5ms, 0, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pause.count() << " ms, stop at " << c.stop_at);
        int looks = 0;
        bool slept = sleep_unless(c.pause, [&] { return ++looks == c.stop_at; }, 1ms);
        EXPECT_EQ(slept, c.slept);
        EXPECT_EQ(looks, c.looks);
    }
}

TEST(SleepUnless, SleepsTheWholePauseInStepsWhenNoStopComes) {
    int looks = 0;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(sleep_unless(20ms, [&] { return ++looks, false; }, 5ms));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 20ms);
    EXPECT_GE(looks, 2);
    // A step of zero is taken as the least step (1 ms) rather than spinning: each nap lasts a millisecond at
    // least or ends the pause, so three milliseconds take at most three naps and four looks.
    looks = 0;
    EXPECT_TRUE(sleep_unless(3ms, [&] { return ++looks, false; }, 0ms));
    EXPECT_LE(looks, 4);
}

TEST(SleepUnless, TheThreadsStopEndsIt) {
    // Outside every scope nothing stops it.
    EXPECT_TRUE(sleep_unless_stopped(1ms));
    StopFlag flag = make_stop_flag();
    StopScope scope(flag);
    EXPECT_TRUE(sleep_unless_stopped(1ms));
    // Raised from another thread while an hour's pause runs.
    std::thread raiser([flag] {
        std::this_thread::sleep_for(5ms);
        flag->store(true);
    });
    EXPECT_FALSE(sleep_unless_stopped(1h));
    raiser.join();
    EXPECT_FALSE(sleep_unless_stopped(1h));
    EXPECT_FALSE(sleep_unless(1h, flag));
    EXPECT_TRUE(sleep_unless(1ms, StopFlag{}));
}

long voluntary_switches() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

// A quiet wait sleeps until its end or its stop: it does not wake now and then to look at the flag.
TEST(SleepUnless, AStopFlagWakesTheSleepRatherThanBeingLookedAt) {
    StopFlag flag = make_stop_flag();
    StopScope scope(flag);
    long before = voluntary_switches();
    EXPECT_TRUE(sleep_unless_stopped(400ms));
    EXPECT_LE(voluntary_switches() - before, 3);
    // The raise itself ends the wait.
    std::thread raiser([flag] {
        std::this_thread::sleep_for(20ms);
        flag->store(true);
    });
    before = voluntary_switches();
    EXPECT_FALSE(sleep_unless(1h, flag));
    raiser.join();
    EXPECT_LE(voluntary_switches() - before, 3);
    // A raised stop stays raised.
    flag->store(false);
    EXPECT_TRUE(flag->load());
}
