#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

namespace fs = std::filesystem;

struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// A pid whose process has ended (and been reaped) by the return.
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// A folder outside with one file: what a planted link points at, which nothing may touch.
struct Target {
    TempDir dir;
    Target() {
        kv::testing::spit(dir / "module.so", "theirs");
        ::chmod(dir.path().c_str(), 0755);
    }
    void expect_untouched() const {
        EXPECT_EQ(kv::testing::slurp(dir / "module.so"), "theirs");
        EXPECT_EQ(lstat_of(dir.path()).st_mode & 07777, 0755u);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
    }
};

}  // namespace

// Whatever stands at the name a process folder had before (a link, a file, a folder) is neither taken nor followed:
// the folder is a new one of this user with mode 0700, also under a umask that would take the owner's bits.
TEST(ProcessDir, IsMadeAfreshWhateverStandsAtItsName) {
    const std::string own = "korvane-web-" + std::to_string(::getpid());
    enum class Planted { link, file, folder, nothing };
    for (Planted planted : {Planted::link, Planted::file, Planted::folder, Planted::nothing}) {
        SCOPED_TRACE(static_cast<int>(planted));
        TempDir parent;
        Target target;
        if (planted == Planted::link) fs::create_directory_symlink(target.dir.path(), parent / own);
        if (planted == Planted::file) kv::testing::spit(parent / own, "x");
        if (planted == Planted::folder) fs::create_directory(parent / own);
        mode_t mask = ::umask(planted == Planted::nothing ? 0777 : 0022);
        auto made = files::make_process_dir(parent.path(), "korvane-web-");
        ::umask(mask);
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(made->parent_path(), parent.path());
        const std::string name = made->filename().string();
        EXPECT_TRUE(name.starts_with(own + "-") && name.size() == own.size() + 7) << name;
        struct stat st = lstat_of(*made);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(std::distance(fs::directory_iterator(*made), {}), 0);
        // The planted entry is still what it was.
        if (planted == Planted::link) {
            EXPECT_TRUE(fs::is_symlink(parent / own));
        }
        if (planted == Planted::file) {
            EXPECT_EQ(kv::testing::slurp(parent / own), "x");
        }
        target.expect_untouched();
        EXPECT_NE(files::make_process_dir(parent.path(), "korvane-web-").value(), *made);
    }
}

// The parent is $XDG_RUNTIME_DIR only while others cannot rearrange it; else the temporary folder, never the home.
TEST(ProcessDir, ParentIsARuntimeFolderNobodyElseRearranges) {
    TempDir runtime, tmp, home;
    kv::testing::EnvGuard tmp_env{"TMPDIR", tmp.path().string()};
    kv::testing::EnvGuard home_env{"HOME", home.path().string()};
    kv::testing::spit(home / "file", "x");
    struct Row {
        const char* name;
        std::optional<std::string> runtime;
        mode_t mode;
        bool runtime_taken;
    };
    const Row rows[] = {
        {"private", runtime.path().string(), 0700, true},
        {"shared with the sticky bit", runtime.path().string(), 01777, true},
        {"readable by all", runtime.path().string(), 0755, true},
        {"writable by all", runtime.path().string(), 0777, false},
        {"writable by the group", runtime.path().string(), 0770, false},
        {"unset", std::nullopt, 0700, false},
        {"empty", "", 0700, false},
        {"relative", "run/user", 0700, false},
        {"a file", (home / "file").string(), 0700, false},
        {"missing", (runtime / "gone").string(), 0700, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ::chmod(runtime.path().c_str(), r.mode);
        kv::testing::EnvGuard runtime_env{"XDG_RUNTIME_DIR", r.runtime};
        auto parent = files::process_dir_parent();
        ASSERT_TRUE(parent) << parent.error().message();
        EXPECT_EQ(*parent, r.runtime_taken ? runtime.path() : tmp.path());
    }
    ::chmod(runtime.path().c_str(), 0700);
    // A folder of another user (not root) is his to rearrange.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(runtime.path().c_str(), 65534, 65534), 0);
        EXPECT_FALSE(files::fit_process_dir_parent(runtime.path()));
        ASSERT_EQ(::chown(runtime.path().c_str(), 0, 0), 0);
    }
    EXPECT_TRUE(files::fit_process_dir_parent(runtime.path()));
    // No fit folder at all: no folder, with why.
    ::chmod(tmp.path().c_str(), 0777);
    kv::testing::EnvGuard runtime_env{"XDG_RUNTIME_DIR", std::nullopt};
    auto parent = files::process_dir_parent();
    if (files::fit_process_dir_parent("/tmp")) {
        EXPECT_EQ(parent.value(), fs::path("/tmp"));
    } else {
        EXPECT_FALSE(parent);
    }
    ::chmod(tmp.path().c_str(), 0700);
}

// At a start, the folders of this kind whose processes are gone go, with everything in them; a link among them is
// removed as a link. What runs, what is not a real folder, what is not ours and what is not of this kind stays.
TEST(ProcessDir, FoldersOfEndedProcessesGoAtTheNextStart) {
    TempDir parent;
    Target target;
    const std::string dead = std::to_string(dead_pid()), alive = std::to_string(::getpid()),
                      parent_pid = std::to_string(::getppid());
    auto folder = [&](const std::string& name) {
        fs::create_directories(parent / name / "sub");
        kv::testing::spit(parent / name / "korvane-web-fonts.so", "module");
        kv::testing::spit(parent / name / "sub" / "x", "x");
        fs::create_directory_symlink(target.dir.path(), parent / name / "sub" / "link");
        ::chmod((parent / name).c_str(), 0700);
    };
    const std::vector<std::string> gone = {"korvane-web-" + dead + "-a1B2c3", "korvane-web-" + dead};
    for (const auto& n : gone) folder(n);
    std::vector<std::string> kept = {"korvane-web-" + alive + "-a1B2c3", "korvane-web-" + parent_pid + "-a1B2c3",
                                     "korvane-tray-" + dead + "-a1B2c3", "korvane-web-" + dead + "-a1B2c34",
                                     "korvane-web-" + dead + "-a1B2", "korvane-web-" + dead + "x",
                                     "korvane-web--a1B2c3", "korvane-web-0-a1B2c3"};
    for (const auto& n : kept) folder(n);
    kept.push_back("korvane-web-" + dead + "-link12");
    fs::create_directory_symlink(target.dir.path(), parent / kept.back());
    kept.push_back("korvane-web-" + dead + "-file12");
    kv::testing::spit(parent / kept.back(), "x");
    if (::geteuid() == 0) {
        kept.push_back("korvane-web-" + dead + "-other1");
        folder(kept.back());
        ASSERT_EQ(::lchown((parent / kept.back()).c_str(), 65534, 65534), 0);
    }

    // Of another owner, nothing is ours.
    EXPECT_EQ(files::remove_dead_process_dirs(parent.path(), "korvane-web-", ::geteuid() + 1), 0u);
    for (const auto& n : gone) EXPECT_TRUE(fs::exists(parent / n)) << n;

    EXPECT_EQ(files::remove_dead_process_dirs(parent.path(), "korvane-web-"), gone.size());
    for (const auto& n : gone) EXPECT_FALSE(files::exists_no_follow(parent / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(files::exists_no_follow(parent / n)) << n;
    EXPECT_TRUE(fs::is_symlink(parent / ("korvane-web-" + dead + "-link12")));
    target.expect_untouched();
    EXPECT_EQ(files::remove_dead_process_dirs(parent / "missing", "korvane-web-"), 0u);
}

// The removal never goes through a link: one at the name is refused, one inside goes as a link.
TEST(Files, RemoveTreeFollowsNoLink) {
    TempDir dir;
    Target target;
    fs::create_directory_symlink(target.dir.path(), dir / "link");
    auto refused = files::remove_tree(dir / "link");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ENOTDIR);
    EXPECT_TRUE(fs::is_symlink(dir / "link"));

    fs::create_directories(dir / "tree" / "a" / "b");
    kv::testing::spit(dir / "tree" / "a" / "b" / "f", "x");
    fs::create_directory_symlink(target.dir.path(), dir / "tree" / "a" / "link");
    fs::create_symlink(target.dir / "module.so", dir / "tree" / "file-link");
    ASSERT_TRUE(files::remove_tree(dir / "tree" / ""));
    EXPECT_FALSE(files::exists_no_follow(dir / "tree"));
    target.expect_untouched();
    EXPECT_TRUE(files::remove_tree(dir / "tree"));
    kv::testing::spit(dir / "plain", "x");
    EXPECT_FALSE(files::remove_tree(dir / "plain"));
    EXPECT_EQ(kv::testing::slurp(dir / "plain"), "x");
}

// A file others write is read only within its bound, and never waited on: past the bound is EFBIG before the
// bytes are taken in, a FIFO or a folder is refused at once.
TEST(Files, ABoundedReadTakesNoMoreThanItsBound) {
    TempDir dir;
    kv::testing::spit(dir / "small", "12345");
    kv::testing::spit(dir / "large", "");
    ASSERT_EQ(::truncate((dir / "large").c_str(), 40 << 20), 0);  // sparse: costs no disk
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Row {
        const char* file;
        std::uint64_t limit;
        std::string want;
    };
    const Row rows[] = {
        {"small", 5, "ok:12345"},
        {"small", 4, "errno:" + std::to_string(EFBIG)},
        {"large", 8 << 20, "errno:" + std::to_string(EFBIG)},
        {"fifo", 8 << 20, "errno:" + std::to_string(EINVAL)},
        {".", 8 << 20, "errno:" + std::to_string(EISDIR)},
        {"missing", 8 << 20, "errno:" + std::to_string(ENOENT)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        auto r = files::read(dir / row.file, row.limit);
        EXPECT_EQ(r ? "ok:" + *r : "errno:" + std::to_string(r.error().code), row.want);
    }
}
