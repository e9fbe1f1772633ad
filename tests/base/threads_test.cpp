#include "base/threads.h"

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
