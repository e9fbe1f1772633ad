#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/testing.h"

using kv::testing::TempDir;
namespace files = kv::files;

// The durable writer and the one that only replaces (for files of the running process) behave alike for readers.
TEST(Files, AtomicWriteReplacesAndKeepsMode) {
    using Writer = kv::IoResult<void> (*)(const std::filesystem::path&, std::string_view, mode_t);
    for (Writer write : {static_cast<Writer>(&files::write_atomic), static_cast<Writer>(&files::write_replace)}) {
        TempDir dir;
        auto f = dir / "a.json";
        ASSERT_TRUE(write(f, "one", 0600));
        ASSERT_TRUE(write(f, "two", 0600));
        EXPECT_EQ(files::read(f).value(), "two");
        struct stat st {};
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // no temporary siblings left behind
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

TEST(Files, ErrorsCarryTheSystemText) {
    TempDir dir;
    auto r = files::read(dir / "missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
    kv::testing::spit(dir / "plain", "x");
    auto w = files::write_atomic(dir / "plain" / "child", "y");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "Not a directory (os error 20)");
}

TEST(Files, CopyAsideKeepsTheOldBytes) {
    TempDir dir;
    kv::testing::spit(dir / "k.json", "broken {");
    ASSERT_TRUE(files::copy_aside(dir / "k.json"));
    EXPECT_EQ(kv::testing::slurp(dir / "k.json.unreadable"), "broken {");
    EXPECT_TRUE(files::copy_aside(dir / "absent.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.json.unreadable"));
}

TEST(Files, InPlaceWriteTightensAnExistingFile) {
    TempDir dir;
    auto f = dir / "secrets.env";
    kv::testing::spit(f, "old");
    chmod(f.c_str(), 0644);
    ASSERT_TRUE(files::write_in_place(f, "new", 0600));
    struct stat st {};
    stat(f.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kv::testing::slurp(f), "new");
}

TEST(Files, AtomicWriteThroughAFixedTemporaryName) {
    TempDir dir;
    auto f = dir / "meeting.json";
    auto tmp = dir / "meeting.json.tmp";
    kv::testing::spit(tmp, "stale bytes from a write that failed long ago");
    ASSERT_TRUE(files::write_atomic(f, tmp, "one"));
    EXPECT_EQ(files::read(f).value(), "one");
    EXPECT_FALSE(std::filesystem::exists(tmp));
    // A rename that fails leaves the previous file and the new text in the temporary file.
    std::filesystem::create_directory(dir / "taken");
    kv::testing::spit(dir / "taken/x", "");
    auto failed = files::write_atomic(dir / "taken", tmp, "two");
    ASSERT_FALSE(failed);
    EXPECT_EQ(files::read(tmp).value(), "two");
    EXPECT_FALSE(files::write_atomic(f, dir / "missing/tmp", "three"));
    EXPECT_EQ(files::read(f).value(), "one");
}

// Items set aside under one stamp never replace what an earlier move put there: each such move gets a sibling.
TEST(Files, MoveAsideUnderOneStampKeepsEveryEarlierItem) {
    TempDir dir;
    const auto old = dir / "старое";
    for (std::string round : {"1", "2", "3"}) {
        std::filesystem::create_directories(dir / "кадры");
        kv::testing::spit(dir / "кадры" / "01.mp4", "take " + round);
        kv::testing::spit(dir / "ход.json", "record " + round);
        auto moved = files::move_aside({dir / "ход.json", dir / "кадры"}, old, "-5");
        ASSERT_TRUE(moved) << moved.error().message();
        EXPECT_EQ(*moved, old / (round == "1" ? "-5" : "-5-" + round));
        EXPECT_FALSE(std::filesystem::exists(dir / "ход.json"));
    }
    for (auto [sub, round] : {std::pair{"-5", "1"}, {"-5-2", "2"}, {"-5-3", "3"}}) {
        SCOPED_TRACE(sub);
        EXPECT_EQ(kv::testing::slurp(old / sub / "ход.json"), std::string("record ") + round);
        EXPECT_EQ(kv::testing::slurp(old / sub / "кадры" / "01.mp4"), std::string("take ") + round);
    }
    // Nothing to move leaves the folder alone; an item that is gone fails.
    EXPECT_EQ(files::move_aside({}, old, "7").value(), old / "7");
    EXPECT_FALSE(std::filesystem::exists(old / "7"));
    EXPECT_FALSE(files::move_aside({dir / "нет"}, old, "8"));
}
