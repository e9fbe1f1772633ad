#include "base/process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "testing/testing.h"

namespace kv::process {
namespace {

using namespace std::chrono_literals;

std::string child_path() { return (kv::testing::bin_dir() / "korvane-test-child").string(); }

Command child(std::vector<std::string> args) {
    Command c(child_path());
    c.args = std::move(args);
    return c;
}

std::vector<std::string> lines_of(const std::string& s) {
    LineReader r;
    std::vector<std::string> out;
    r.feed(s, out);
    if (auto last = r.finish()) out.push_back(*last);
    return out;
}

TEST(LineReader, SplitsAtLineFeedsAcrossChunks) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"a\r\nb\r\n"}, {"a", "b"}},
        {{"no end"}, {"no end"}},
        {{"par", "tial\nrest"}, {"partial", "rest"}},
        {{"cr\r", "\nnext\n"}, {"cr", "next"}},
        {{"a\n", "last\r"}, {"a", "last\r"}},
        {{"\n\n"}, {"", ""}},
        {{"mid\rdle\n"}, {"mid\rdle"}},
        {{"bad \xff\xfe byte\n", "after\n"}, {"bad \xEF\xBF\xBD\xEF\xBF\xBD byte", "after"}},
        {{"\xd0", "\xbf\xd1\x80\xd0\xb8\n"}, {"при"}},  // a character split between reads
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.chunks[0]);
        LineReader r;
        std::vector<std::string> got;
        for (auto& ch : c.chunks) r.feed(ch, got);
        if (auto last = r.finish()) got.push_back(*last);
        EXPECT_EQ(got, c.lines);
    }
}

// A line past the bound is cut at a whole character and marked; the rest goes on as a line of its own.
TEST(LineReader, CutsALongLineAtTheBound) {
    const std::string cut(LineReader::kCutMark);
    struct Case {
        std::size_t bound;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {4, {"abcd\n"}, {"abcd"}},                                    // at the bound: whole
        {4, {"abcd", "\n"}, {"abcd"}},                                // the same, its line feed read later
        {4, {"abcdef\n"}, {"abcd" + cut, "ef"}},
        {4, {"ab", "cdefghij", "k"}, {"abcd" + cut, "efgh" + cut, "ijk"}},
        {4, {"1%\r2%\r3%\r"}, {"1%\r2" + cut, "%\r3%" + cut, "\r"}},  // a progress bar redrawn with CR
        {5, {"абв\n"}, {"аб" + cut, "в"}},                           // never inside a character
        {1, {"\xd0\xb0\n"}, {"\xEF\xBF\xBD" + cut, "\xEF\xBF\xBD"}},  // no whole character fits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks[0]);
        LineReader r(c.bound);
        std::vector<std::string> got;
        for (const auto& ch : c.chunks) r.feed(ch, got);
        if (auto last = r.finish()) got.push_back(*last);
        EXPECT_EQ(got, c.lines);
    }
}

// A stream that never ends its line: the reader holds at most the bound, however much comes.
TEST(LineReader, HoldsNoMoreThanTheBound) {
    LineReader r;
    const std::string chunk(4096, 'x');
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (int i = 0; i < 1024; ++i) {  // 4 MiB
        r.feed(chunk, lines);
        total += chunk.size();
    }
    auto last = r.finish();
    ASSERT_TRUE(last);
    ASSERT_EQ(lines.size(), total / LineReader::kMaxLine - (total % LineReader::kMaxLine == 0));
    std::size_t seen = last->size();
    for (const auto& l : lines) {
        ASSERT_EQ(l.size(), LineReader::kMaxLine + LineReader::kCutMark.size());
        seen += LineReader::kMaxLine;
    }
    EXPECT_EQ(seen, total);
}

TEST(Process, PassesArgvVerbatimWithExplicitEnvironmentAndFolder) {
    kv::testing::TempDir dir;
    auto c = child({"--report", "two words", "$HOME; echo hi", "*"});
    c.env = {{"ONLY", "this"}, {"SECOND", "x=y"}};
    c.cwd = dir.path();
    auto out = run(std::move(c), 10s);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(out->status.success());
    auto lines = lines_of(out->out);
    std::vector<std::string> want{"arg " + child_path(), "arg --report", "arg two words", "arg $HOME; echo hi",
                                  "arg *", "env ONLY=this", "env SECOND=x=y",
                                  "cwd " + std::filesystem::canonical(dir.path()).string()};
    EXPECT_EQ(lines, want);
}

TEST(Process, ReportsExitCodeAndKeepsStreamsApartWithStdinEmpty) {
    auto out = run(child({"--read-stdin", "--err", "oops\\n", "--exit", "3"}), 10s);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status.code, 3);
    EXPECT_FALSE(out->status.success());
    EXPECT_EQ(out->out, "stdin 0\n");
    EXPECT_EQ(out->err, "oops\n");
}

TEST(Process, FindsProgramsOnTheChildsPath) {
    Command c("korvane-test-child");
    c.args = {"--out", "found"};
    c.env = {{"PATH", "/nonexistent:" + kv::testing::bin_dir().string()}};
    auto out = run(std::move(c), 10s);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->out, "found");

    Command missing("korvane-no-such-program");
    missing.env = {{"PATH", kv::testing::bin_dir().string()}};
    auto err = run(std::move(missing), 10s);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().kind, ProcessError::NotFound);
    EXPECT_EQ(err.error().message(), "программа korvane-no-such-program не найдена");

    auto bad_dir = child({});
    bad_dir.cwd = "/nonexistent/folder";
    auto e2 = run(std::move(bad_dir), 10s);
    ASSERT_FALSE(e2.has_value());
    EXPECT_EQ(e2.error().kind, ProcessError::Spawn);
    EXPECT_EQ(e2.error().message(),
              "не запустить " + child_path() + ": рабочий каталог /nonexistent/folder недоступен");
}

TEST(Process, DeliversLinesWhileTheChildRuns) {
    std::mutex m;
    std::vector<std::pair<Stream, std::string>> got;
    auto c = child({"--out", "one\\r\\ntwo\\n", "--err", "warn\\n", "--out", "bad \\xff\\n",
                    "--sleep", "3000", "--out", "tail without newline"});
    c.on_line = [&](Stream s, std::string line) {
        std::lock_guard l(m);
        got.emplace_back(s, std::move(line));
    };
    auto ch = Child::spawn(std::move(c));
    ASSERT_TRUE(ch.has_value());
    // The first lines arrive before the child ends.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard l(m);
            if (got.size() >= 3) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard l(m);
        EXPECT_GE(got.size(), 3u);
        EXPECT_FALSE(ch->try_wait().has_value());
    }
    auto o = ch->take_output();
    EXPECT_TRUE(o.status.success());
    std::lock_guard l(m);
    std::vector<std::pair<Stream, std::string>> want{{Stream::Stdout, "one"},
                                                     {Stream::Stdout, "two"},
                                                     {Stream::Stderr, "warn"},
                                                     {Stream::Stdout, "bad \xEF\xBF\xBD"},
                                                     {Stream::Stdout, "tail without newline"}};
    // stdout and stderr are separate pipes: only the order within one stream is fixed.
    auto only = [](auto v, Stream s) {
        std::erase_if(v, [&](auto& p) { return p.first != s; });
        return v;
    };
    EXPECT_EQ(only(got, Stream::Stdout), only(want, Stream::Stdout));
    EXPECT_EQ(only(got, Stream::Stderr), only(want, Stream::Stderr));
    EXPECT_EQ(o.out, "one\r\ntwo\nbad \xff\ntail without newline");
}

pid_t grandchild_of(const std::string& out) {
    auto at = out.find("grandchild ");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 11));
}

TEST(Process, TimeOutKillsTheWholeGroup) {
    kv::testing::TempDir dir;
    auto pidfile = (dir / "gc.pid").string();
    auto t0 = std::chrono::steady_clock::now();
    auto out = run(child({"--grandchild", "--pid-file", pidfile, "--sleep", "30000", "--then", "--sleep", "30000"}),
                   500ms);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ProcessError::TimedOut);
    EXPECT_EQ(out.error().message(), child_path() + " не завершилась за 500 мс");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    auto gc = std::stoi(kv::testing::slurp(pidfile));
    for (int i = 0; i < 50 && is_alive(gc); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(is_alive(gc));
}

TEST(Process, DroppedHandleLeavesNoChildOrGrandchild) {
    std::mutex m;
    std::string seen;
    auto c = child({"--grandchild", "--sleep", "30000"});
    c.on_line = [&](Stream, std::string line) {
        std::lock_guard l(m);
        seen += line + "\n";
    };
    pid_t pid, gc = -1;
    {
        auto ch = Child::spawn(std::move(c));
        ASSERT_TRUE(ch.has_value());
        pid = ch->pid();
        for (int i = 0; i < 200 && gc < 0; ++i) {
            std::this_thread::sleep_for(10ms);
            std::lock_guard l(m);
            gc = grandchild_of(seen);
        }
        ASSERT_GT(gc, 0);
        // The middle process has already exited; only the grandchild keeps running.
        ch->wait_blocking();
        EXPECT_TRUE(is_alive(gc));
    }
    EXPECT_FALSE(is_alive(pid));
    for (int i = 0; i < 50 && is_alive(gc); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(is_alive(gc));
}

TEST(Process, KillTreeEndsTheProcessAndItsDescendants) {
    kv::testing::TempDir dir;
    auto pidfile = (dir / "gc.pid").string();
    auto c = child({"--grandchild", "--pid-file", pidfile, "--sleep", "30000", "--then", "--sleep", "30000"});
    c.kill_on_drop = false;
    c.inherit_output = true;
    auto ch = Child::spawn(std::move(c));
    ASSERT_TRUE(ch.has_value());
    pid_t gc = -1;
    for (int i = 0; i < 200 && gc <= 0; ++i) {
        std::this_thread::sleep_for(10ms);
        auto s = kv::testing::slurp(pidfile);
        if (!s.empty()) gc = std::stoi(s);
    }
    ASSERT_GT(gc, 0);
    kill_tree(ch->pid());
    auto st = ch->wait_for(5s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->signal, SIGKILL);
    for (int i = 0; i < 50 && is_alive(gc); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(is_alive(gc));
}

TEST(Process, AsyncWaitAndRunWithTimeout) {
    Runtime rt;
    auto ch = Child::spawn(child({"--sleep", "100", "--exit", "7"}));
    ASSERT_TRUE(ch.has_value());
    auto st = block_on(ch->wait());
    EXPECT_EQ(st.code, 7);

    auto ok = block_on(run_async(child({"--out", "hi"}), 10s));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->out, "hi");
    auto t0 = std::chrono::steady_clock::now();
    auto slow = block_on(run_async(child({"--sleep", "30000"}), 200ms));
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().kind, ProcessError::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Process, AnObserverIsToldOfEachChildOnceWithItsWallTime) {
    auto unobserved = Child::spawn(child({"--sleep", "50"}));
    ASSERT_TRUE(unobserved.has_value());
    std::mutex m;
    std::vector<ChildRun> runs;
    set_child_observer([&](const ChildRun& r) {
        std::lock_guard l(m);
        runs.push_back(r);
    });
    auto slow = Child::spawn(child({"--sleep", "200", "--exit", "3"}));
    ASSERT_TRUE(slow.has_value());
    EXPECT_EQ(slow->wait_blocking().code, 3);
    EXPECT_EQ(slow->wait_blocking().code, 3);  // learnt once, reported once
    (void)unobserved->wait_blocking();         // started before the observer: not timed
    auto ran = run(child({"--out", "hi"}), 10s);
    ASSERT_TRUE(ran.has_value());
    {
        Runtime rt;
        auto killed = Child::spawn(child({"--sleep", "30000"}));
        ASSERT_TRUE(killed.has_value());
        killed->kill();
        (void)block_on(killed->wait());
    }
    set_child_observer(nullptr);
    ASSERT_TRUE(run(child({"--out", "after"}), 10s).has_value());

    std::lock_guard l(m);
    ASSERT_EQ(runs.size(), 3u);
    for (const ChildRun& r : runs) EXPECT_EQ(r.program, child_path());
    EXPECT_EQ(runs[0].status.code, 3);
    EXPECT_GE(runs[0].wall, 200ms);
    EXPECT_TRUE(runs[1].status.success());
    EXPECT_EQ(runs[2].status.signal, SIGKILL);
}

TEST(Process, AppPathFeedsTheDefaultEnvironment) {
    auto saved = app_path();
    set_app_path("/opt/a:/opt/b");
    EXPECT_EQ(Command("x").env.at("PATH"), "/opt/a:/opt/b");
    set_app_path(std::nullopt);
    EXPECT_EQ(Command("x").env.count("PATH"), 0u);
    set_app_path(saved);
}

}  // namespace
}  // namespace kv::process

namespace kv::process {
namespace {

// Makes the next process born in this pid namespace get `pid`, when this process may say so.
bool next_pid_will_be(pid_t pid) {
    FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!f) return false;
    bool ok = std::fprintf(f, "%d", pid - 1) > 0;
    return std::fclose(f) == 0 && ok;
}

TEST(Process, AnExitedChildsNumberStaysItsOwnUntilTheHandleIsDropped) {
    auto a = Child::spawn(child({"--exit", "0"}));
    ASSERT_TRUE(a.has_value());
    const pid_t number = a->pid();
    EXPECT_EQ(a->wait_blocking().code, 0);
    EXPECT_FALSE(is_alive(number));
    // Another process born with that number would be signalled, with its group, when `a` is dropped.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!next_pid_will_be(number)) GTEST_SKIP() << "the next pid number cannot be chosen here";
        auto b = Child::spawn(child({"--sleep", "30000"}));
        ASSERT_TRUE(b.has_value());
        ASSERT_NE(b->pid(), number) << "an unrelated process got the number of a child still held";
    }
    // Held until here: the kernel still counts the exited child as ours.
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(number), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    a = std::unexpected(ProcessError{});
    // Dropped and reaped: the number is free for others again. Asked of the kernel rather than by trying to get
    // the number back, which any other process on a busy machine may take first.
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(number), &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, AKillAfterATimedOutWaitStillLearnsTheEndAndReaps) {
    Runtime rt;
    pid_t pid;
    {
        auto ch = Child::spawn(child({"--sleep", "30000"}));
        ASSERT_TRUE(ch.has_value());
        pid = ch->pid();
        // The time-out of run_async in small: an async wait given up, then the kill.
        EXPECT_FALSE(block_on(timeout(20ms, ch->wait())).has_value());
        ch->kill();
        auto st = ch->try_wait();
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(st->signal, SIGKILL) << st->describe();
    }
    // Reaped with the handle: no zombie is left behind. Asked of the kernel as "is it still our child", since
    // the number itself may already belong to another process on a busy machine.
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, WaitingKeepsItsTimeLimitWithNoDescriptorLeft) {
    Runtime rt;
    auto ch = Child::spawn(child({"--sleep", "60000"}));
    ASSERT_TRUE(ch.has_value());
    // Timers and descriptor waits set up while descriptors are still there, as in a running program.
    EXPECT_FALSE(block_on(timeout(1ms, ch->wait())).has_value());
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // A low ceiling, then every descriptor up to it taken.
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    auto waited = block_on(timeout(300ms, ch->wait()));
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    const bool still_running = is_alive(ch->pid());
    EXPECT_FALSE(waited.has_value());
    EXPECT_TRUE(still_running) << "the wait ended only with the child";
    // And it still sees the exit when it comes.
    ch->kill();
    auto end = block_on(ch->wait());
    EXPECT_EQ(end.signal, SIGKILL) << end.describe();
}

}  // namespace
}  // namespace kv::process
