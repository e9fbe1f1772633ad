#include "brain/spend_journal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.h"
#include "brain/task_budget.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::slurp;
using kv::testing::spit;
using kv::testing::TempDir;
namespace fs = std::filesystem;

namespace {

struct Journal {
    TempDir dir;
    fs::path state = dir / "state" / "inner";
    EnvGuard guard{"KORVANE_STATE_DIR", state.string()};
    fs::path file = state / "расходы.jsonl";
    fs::path lock = state / "расходы.замок";
};

// Drops the fixed prefix {"at":N, so the rest of a written line can be compared exactly.
std::string without_at(const std::string& line) {
    auto comma = line.find(',');
    EXPECT_TRUE(line.starts_with(R"({"at":)")) << line;
    return line.substr(comma + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// True while somebody else holds the lock file exclusively.
bool held_elsewhere(const fs::path& lock) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
}

// Reserves on a thread of its own; `got` turns true once the reservation has returned.
std::future<bool> reserve_elsewhere(std::atomic<bool>& got, double price) {
    return std::async(std::launch::async, [&got, price] {
        auto r = SpendJournal::reserve(price);
        got = true;
        return r.has_value();
    });
}

}  // namespace

TEST(SpendJournal, WritesOneExactLinePerCallAndReadsEveryValueBack) {
    Journal j;
    EXPECT_TRUE(read_spend_journal(0).empty());
    // The journal's clock, not time(): that one is the kernel's coarse clock and may still show the last second.
    auto unix_now = [] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    };
    auto before = unix_now();
    SpendJournal::record(SpendSource::chat, "anthropic", "anthropic/claude", 0.0123, "");
    // The first line created the folders, the state folder private.
    struct stat st{};
    ASSERT_EQ(::stat(j.state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    SpendJournal::record(SpendSource::text, "openai", "gpt", 0.0, "  «кавычки» \"и\"\nперевод \\ ");
    SpendJournal::charge(SpendSource::video, "fal", "fal-ai/kling", 1.5, "req-1", "клип");
    SpendJournal::settle(SpendSource::video, "fal", "fal-ai/kling", "req-1", "результат получен");
    SpendJournal::record(SpendSource::panels, "x", "y", std::numeric_limits<double>::infinity(), "");
    SpendJournal::record(SpendSource::panels, "x", "y", std::nan(""), "");
    auto after = unix_now();

    std::string text = slurp(j.file);
    ASSERT_TRUE(text.ends_with('\n'));
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(without_at(lines[0]),
              R"("source":"chat","provider":"anthropic","model":"anthropic/claude","usd":0.0123,"note":"","state":"confirmed","request":null})");
    EXPECT_EQ(without_at(lines[1]),
              "\"source\":\"text\",\"provider\":\"openai\",\"model\":\"gpt\",\"usd\":0.0,"
              "\"note\":\"  «кавычки» \\\"и\\\"\\nперевод \\\\ \",\"state\":\"confirmed\",\"request\":null}");
    EXPECT_EQ(without_at(lines[2]),
              R"("source":"video","provider":"fal","model":"fal-ai/kling","usd":1.5,"note":"клип","state":"unknown","request":"req-1"})");
    EXPECT_EQ(without_at(lines[3]),
              R"("source":"video","provider":"fal","model":"fal-ai/kling","usd":0.0,"note":"результат получен","state":"confirmed","request":"req-1"})");
    EXPECT_EQ(without_at(lines[4]),
              R"("source":"panels","provider":"x","model":"y","usd":null,"note":"","state":"confirmed","request":null})");
    EXPECT_EQ(without_at(lines[5]), without_at(lines[4]));

    // Non-finite amounts are unreadable lines; the rest reads back as written.
    auto entries = read_spend_journal(0);
    ASSERT_EQ(entries.size(), 4u);
    for (const Entry& e : entries) {
        EXPECT_GE(e.at, before);
        EXPECT_LE(e.at, after);
    }
    EXPECT_EQ(entries[0], (Entry{entries[0].at, SpendSource::chat, "anthropic", "anthropic/claude", 0.0123, "",
                                 SpendState::confirmed, std::nullopt}));
    EXPECT_EQ(entries[1].note, "  «кавычки» \"и\"\nперевод \\ ");
    EXPECT_EQ(entries[2], (Entry{entries[2].at, SpendSource::video, "fal", "fal-ai/kling", 1.5, "клип",
                                 SpendState::unknown, "req-1"}));
    EXPECT_EQ(entries[3].state, SpendState::confirmed);
    EXPECT_EQ(entries[3].request, "req-1");
    // A charge and its settlement count the money once.
    EXPECT_EQ(entries[2].usd + entries[3].usd, 1.5);
}

TEST(SpendJournal, SkipsBadLinesAloneAndKeepsFileOrder) {
    Journal j;
    std::string good = R"({"at":100,"source":"jobs","provider":"p","model":"m","usd":2})";
    std::string journal;
    const char* lines[] = {
        R"({"at":300,"source":"chat","provider":"a","model":"m","usd":0.5,"note":"n","state":"refused","request":"r","extra":[1]})",
        R"({"at":1,"source":"unknown","provider":"p","model":"m","usd":1})",           // no such source
        R"({"at":1,"source":"chat","provider":"p","model":"m","usd":1,"state":"maybe"})",  // no such state
        R"({"at":1,"source":"chat","provider":"p","model":"m","usd":null})",
        R"({"at":1,"source":"chat","provider":"p","model":"m","usd":"1"})",
        R"({"at":-5,"source":"chat","provider":"p","model":"m","usd":1})",
        R"({"at":1.5,"source":"chat","provider":"p","model":"m","usd":1})",
        R"({"at":1,"source":"chat","provider":"p","model":"m","usd":1} x)",             // text after the object
        R"({"at":1,"source":"chat","model":"m","usd":1})",                               // no provider
        R"({"at":1,"source":"chat","provider":"p","model":"m","usd":1,"note":null})",
        R"({"at":1,"at":2,"source":"chat","provider":"p","model":"m","usd":1})",         // a key twice
        R"([1,2])",
        "",
        "{\"at\":1,\"source\":\"chat\",\"provider\":\"\xff\",\"model\":\"m\",\"usd\":1}",  // not UTF-8
        "{\"at\":200,\"source\":\"meetings\",\"provid",                                  // torn by a crash
    };
    for (const char* l : lines) journal += std::string(l) + "\n";
    journal.insert(0, good + "\r\n");
    journal += R"({"at":150,"source":"images","provider":"p","model":"m","usd":0.25,"state":null,"request":null})";
    spit(j.file, journal);

    auto all = read_spend_journal(0);
    ASSERT_EQ(all.size(), 3u);
    // Absent note, state and request read as empty, confirmed and none; file order, not time order.
    EXPECT_EQ(all[0], (Entry{100, SpendSource::jobs, "p", "m", 2.0, "", SpendState::confirmed, std::nullopt}));
    EXPECT_EQ(all[1], (Entry{300, SpendSource::chat, "a", "m", 0.5, "n", SpendState::refused, "r"}));
    EXPECT_EQ(all[2].source, SpendSource::images);
    EXPECT_EQ(all[2].state, SpendState::confirmed);
    // "at" equal to since counts.
    auto late = read_spend_journal(150);
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[0].at, 300u);
    EXPECT_EQ(late[1].at, 150u);
}

TEST(SpendJournal, AppendsFromManyThreadsNeverMix) {
    Journal j;
    std::vector<std::thread> writers;
    std::string note(3000, 'x');  // long lines, so a torn write would show
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) SpendJournal::record(SpendSource::chat, fmt::format("t{}", t), "m", 0.5, note);
        });
    for (auto& w : writers) w.join();
    auto entries = read_spend_journal(0);
    EXPECT_EQ(entries.size(), 200u);
    EXPECT_EQ(lines_of(slurp(j.file)).size(), 200u);
}

TEST(SpendJournal, LostLineCostsOneStderrLineOnly) {
    Journal j;
    spit(j.dir / "state" / "x", "");
    // The state folder is a file: nothing can be written, and nothing fails towards the caller.
    EnvGuard blocked("KORVANE_STATE_DIR", (j.dir / "state" / "x").string());
    ::testing::internal::CaptureStderr();
    SpendJournal::record(SpendSource::chat, "p", "m", 1, "");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("строка журнала трат не записана: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_FALSE(SpendJournal::reserve(0.1));
    auto r = SpendJournal::reserve(0.1);
    EXPECT_TRUE(r.error().starts_with("журнал трат не открылся для брони: ")) << r.error();
}

TEST(SpendReservation, WaitsForAnotherProcessHoldingTheLock) {
    Journal j;
    fs::create_directories(j.state);
    auto flock_prog = process::find_program("flock", process::app_path());
    ASSERT_TRUE(flock_prog) << "util-linux flock is part of every Debian system";
    process::Command cmd(*flock_prog);
    cmd.arg("-x").arg(j.lock.string()).arg("sleep").arg("600");
    auto holder = process::Child::spawn(cmd);
    ASSERT_TRUE(holder) << holder.error().message();
    // Wait (by polling, not by a fixed sleep) until the other process holds it.
    for (int i = 0; i < 2000 && !held_elsewhere(j.lock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(held_elsewhere(j.lock));

    std::atomic<bool> got{false};
    auto reserving = reserve_elsewhere(got, 0.25);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(got) << "the reservation did not wait for the other process";
    process::kill_tree(holder->pid());  // the holder ends (with the sleep it runs), and the system frees its lock
    ASSERT_EQ(reserving.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(reserving.get());
}

TEST(SpendReservation, SerialisesThreadsOfOneProcessAndReleasesOnRefusal) {
    Journal j;
    auto first = SpendJournal::reserve(0.1);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(held_elsewhere(j.lock));
    std::atomic<bool> got{false};
    auto second = reserve_elsewhere(got, 0.1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(got) << "a second thread got the lock while the first held it";
    first->release();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(second.get());

    // A refusal by the budget holds no lock: another thread reserves at once.
    {
        TaskBudgetScope budget("кастинг", 1.0, 0);
        auto refused = SpendJournal::reserve(0.1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "кастинг: уже сделано 0 обращений к моделям — это потолок задачи. Похоже на повтор по кругу, а не на "
                  "работу");
        EXPECT_FALSE(held_elsewhere(j.lock));
        auto other = std::async(std::launch::async, [] { return SpendJournal::reserve(5.0).has_value(); });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(other.get()) << "the budget of this thread limited another thread";
    }
    // Moving a reservation keeps one holder; releasing the moved-to one frees the lock.
    auto a = SpendJournal::reserve(0.1);
    ASSERT_TRUE(a);
    SpendReservation b = std::move(*a);
    EXPECT_TRUE(held_elsewhere(j.lock));
    b.release();
    EXPECT_FALSE(held_elsewhere(j.lock));
}
