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

// A text of our own of several lines leaves in one write, each line escaped; a capture sees each line.
TEST(Log, LinesOfOneRecordLeaveTogetherEachEscaped) {
    kv::testing::TempDir dir;
    std::fflush(stdout);
    int saved = ::dup(1);
    int file = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 1);
    ::close(file);
    kv::log::write_lines(Level::Info, "t", "интерфейс нарисован\nотметки: a=1 \x1b[2K\n");
    kv::log::write_lines(Level::Info, "t", "без конца строки");
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(kv::testing::slurp(dir / "out"), "интерфейс нарисован\nотметки: a=1 \\x1b[2K\nбез конца строки\n");

    kv::log::Capture capture;
    kv::log::write_lines(Level::Warn, "t", "один\nдва\n");
    EXPECT_EQ(capture.lines(), (std::vector<Line>{{Level::Warn, "t", "один"}, {Level::Warn, "t", "два"}}));
}

// A JSON answer for a terminal keeps reading as the same JSON (Python's json decodes both alike) while the
// controls JSON lets stand in a string show as its escapes.
TEST(Log, AJsonTextForATerminalReadsBackTheSame) {
    struct Row {
        std::string in, out;
    };
    const Row rows[] = {
        {R"({"a":"текст \"в кавычках\" \\ \u001b"})", R"({"a":"текст \"в кавычках\" \\ \u001b"})"},
        {"{\"a\":\"C1 \xc2\x9b\x32K DEL \x7f NBSP \xc2\xa0\"}", R"({"a":"C1 \u009b2K DEL \u007f NBSP )" "\xc2\xa0\"}"},
        {"{\n\t\"a\": 1\r\n}", "{\n\t\"a\": 1\r\n}"},
        {"[\"\x1b\"]", R"(["\u001b"])"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        const std::string shown = kv::log::escape_controls_json(row.in);
        EXPECT_EQ(shown, row.out);
        // The independent reader: Python's json module gives the same value for both texts.
        kv::testing::TempDir dir;
        kv::testing::spit(dir / "a.json", row.in);
        kv::testing::spit(dir / "b.json", shown);
        const std::string cmd = "python3 -c 'import json,sys; a=open(sys.argv[1],encoding=\"utf-8\").read(); "
                                "b=open(sys.argv[2],encoding=\"utf-8\").read(); sys.exit(0 if json.loads(a, strict=False) "
                                "== json.loads(b) else 1)' '" + (dir / "a.json").string() + "' '" +
                                (dir / "b.json").string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
}
