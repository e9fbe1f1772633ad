#include "base/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "testing/testing.h"

using kv::log::Level;
using kv::log::Line;

TEST(Log, ACaptureSeesTargetsAndLevelsAndTheOuterOneComesBack) {
    kv::log::Capture outer;
    kv::log::info("korvane_recorder::service", "запись началась");
    {
        kv::log::Capture inner;
        kv::log::warn("korvane_pipeline::worker", "этап не удался");
        EXPECT_EQ(inner.lines(), (std::vector<Line>{{Level::Warn, "korvane_pipeline::worker", "этап не удался"}}));
    }
    kv::log::info("korvane_store::migrations", "v2");
    EXPECT_EQ(outer.lines(), (std::vector<Line>{{Level::Info, "korvane_recorder::service", "запись началась"},
                                                {Level::Info, "korvane_store::migrations", "v2"}}));
    EXPECT_EQ(outer.lines("korvane_store::migrations").size(), 1u);
}

// Information goes to standard output and warnings to standard error, the text alone, whole lines even when
// threads log at once.
TEST(Log, StreamsGetTheBareTextOneWholeLineAtATime) {
    kv::testing::TempDir dir;
    auto redirect = [&](int fd, const char* name) {
        int saved = ::dup(fd);
        int file = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, fd);
        ::close(file);
        return saved;
    };
    std::fflush(stdout);
    std::fflush(stderr);
    int out = redirect(1, "out"), err = redirect(2, "err");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                kv::log::info("t", std::string(100, static_cast<char>('a' + t)));
                kv::log::warn("t", "предупреждение");
            }
        });
    for (auto& th : threads) th.join();
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);

    std::string text = kv::testing::slurp(dir / "out");
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size(); ++lines) {
        std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(at, end - at);
        ASSERT_EQ(line.size(), 100u);
        EXPECT_EQ(line, std::string(100, line[0]));
        at = end + 1;
    }
    EXPECT_EQ(lines, 800u);
    std::string warnings = kv::testing::slurp(dir / "err");
    std::string expected;
    for (int i = 0; i < 800; ++i) expected += "предупреждение\n";
    EXPECT_EQ(warnings, expected);
}

// A line may carry a peer's or a tool's text: on the terminal its control characters show as escapes and never
// act, while a capture sees the line as it was given.
TEST(Log, ControlCharactersOfALineLeaveEscaped) {
    struct Row {
        std::string in, out;
    };
    const Row rows[] = {
        {"этап не удался: ошибка", "этап не удался: ошибка"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"строка\nвторая\r\tконец\x7f", "строка\\x0aвторая\\x0d\\x09конец\\x7f"},
        {"C1: \xc2\x85 \xc2\x9b; NBSP \xc2\xa0", "C1: \\u{85} \\u{9b}; NBSP \xc2\xa0"},
        {"a\\x1b", "a\\\\x1b"},
        {std::string("не UTF-8: \xff\xd0 nul:") + '\0' + "!", "не UTF-8: \\xff\\xd0 nul:\\x00!"},
    };
    kv::testing::TempDir dir;
    std::fflush(stderr);
    int saved = ::dup(2);
    int file = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 2);
    ::close(file);
    for (const Row& row : rows) kv::log::warn("t", row.in);
    ::dup2(saved, 2);
    ::close(saved);
    std::string want;
    for (const Row& row : rows) want += row.out + "\n";
    EXPECT_EQ(kv::testing::slurp(dir / "err"), want);

    kv::log::Capture capture;
    kv::log::warn("t", rows[1].in);
    EXPECT_EQ(capture.lines().at(0).text, rows[1].in);
}
