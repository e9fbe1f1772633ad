// How long a child lives: with the process that started it at the most, and under a stop flag only until the flag
// rises.
#include <signal.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/threads.h"
#include "testing/testing.h"

namespace kv::process {
namespace {

using namespace std::chrono_literals;

Command test_child(std::vector<std::string> args) {
    Command c((kv::testing::bin_dir() / "korvane-test-child").string());
    c.args = std::move(args);
    return c;
}

TEST(ChildLifetime, AChildOfAThreadThatEndedLivesOnUntilItsOwnEnd) {
    std::optional<Child> child;
    std::thread([&] {
        auto spawned = Child::spawn(test_child({"--sleep", "1000", "--exit", "4"}));
        ASSERT_TRUE(spawned) << spawned.error().message();
        child.emplace(std::move(*spawned));
    }).join();
    ASSERT_TRUE(child);
    // Killed with the thread that started it, it would say SIGKILL.
    ExitStatus status = child->wait_blocking();
    EXPECT_EQ(status.code, 4) << status.describe();
}

TEST(ChildLifetime, AChildDiesWithTheProcessThatStartedIt) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer children start through posix_spawn, without the parent-death signal";
#endif
    std::mutex m;
    std::string said;
    Command parent((kv::testing::bin_dir() / "korvane-dying-parent").string());
    parent.args = {(kv::testing::bin_dir() / "korvane-test-child").string(), "--sleep", "60000"};
    parent.on_line = [&](Stream s, std::string line) {
        std::lock_guard l(m);
        if (s == Stream::Stdout && said.empty()) said = line;
    };
    auto running = Child::spawn(std::move(parent));
    ASSERT_TRUE(running) << running.error().message();
    auto line = [&] {
        std::lock_guard l(m);
        return said;
    };
    ASSERT_TRUE(kv::testing::eventually([&] { return !line().empty(); })) << "no child reported";
    ASSERT_TRUE(line().starts_with("child ")) << line();
    const pid_t grandchild = std::stoi(line().substr(6));
    ASSERT_TRUE(is_alive(grandchild));

    // Only the parent: the child is in a group of its own, so nothing but its parent's death can end it.
    ::kill(running->pid(), SIGKILL);
    EXPECT_EQ(running->wait_blocking().signal, SIGKILL);
    EXPECT_TRUE(kv::testing::eventually([&] { return !is_alive(grandchild); }));
    if (is_alive(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST(ChildLifetime, TheStopFlagKillsTheGroupAndRefusesNewStarts) {
    kv::testing::TempDir dir;
    const std::string pid_file = (dir / "grandchild.pid").string();
    StopFlag stop = make_stop_flag();
    StopScope scope(stop);
    // The grandchild stays in the child's group.
    auto child = Child::spawn(test_child({"--grandchild", "--pid-file", pid_file, "--sleep", "60000", "--then",
                                          "--sleep", "60000"}));
    ASSERT_TRUE(child) << child.error().message();
    pid_t grandchild = -1;
    ASSERT_TRUE(kv::testing::eventually([&] {
        std::string s = kv::testing::slurp(pid_file);
        if (!s.empty()) grandchild = std::stoi(s);
        return grandchild > 0;
    }));

    stop->store(true);
    ExitStatus status = child->wait_blocking();
    EXPECT_EQ(status.signal, SIGKILL) << status.describe();
    EXPECT_TRUE(kv::testing::eventually([&] { return !is_alive(grandchild); }));

    auto refused = Child::spawn(test_child({"--exit", "0"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ProcessError::Stopped);
    EXPECT_EQ(refused.error().message(),
              (kv::testing::bin_dir() / "korvane-test-child").string() + " не запущена: Korvane завершает работу");

    // A bounded wait and a run end the same way.
    StopFlag second = make_stop_flag();
    Command sleeper = test_child({"--sleep", "60000"});
    sleeper.stop = second;
    auto late = Child::spawn(std::move(sleeper));
    ASSERT_TRUE(late) << late.error().message();
    second->store(true);
    auto ended = late->wait_for(std::chrono::minutes(1));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal, SIGKILL);
}

}  // namespace
}  // namespace kv::process
