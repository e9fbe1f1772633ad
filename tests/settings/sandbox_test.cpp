#include "settings/sandbox.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "testing/testing.h"

namespace fs = std::filesystem;
using kv::Act;
using kv::DirEntry;
using kv::FsError;
using kv::Level;
using kv::Sandbox;
using kv::testing::slurp;
using kv::testing::spit;
using kv::testing::TempDir;

namespace {

constexpr std::uint64_t kGiB = 1'073'741'824;

// A workspace beside a sibling whose name begins with the root's name and a folder outside both.
struct Workspace {
    TempDir tmp;
    fs::path base = fs::canonical(tmp.path());
    fs::path root = base / "ws";
    fs::path sibling = base / "ws2";
    fs::path outside = base / "outside";
    fs::path project = root / "проект";

    Workspace() {
        fs::create_directories(project);
        fs::create_directories(root / "sub");
        spit(root / "a.txt", "A");
        spit(root / "sub" / "t.txt", "T");
        spit(sibling / "f", "sibling");
        spit(outside / "secret", "secret");
        fs::create_symlink(root / "sub" / "t.txt", root / "link_in");
        fs::create_symlink(outside / "secret", root / "link_out");
        fs::create_symlink(outside, root / "link_out_dir");
        fs::create_symlink(root / "missing", root / "dangling_in");
        fs::create_symlink(outside / "missing", root / "dangling_out");
        fs::create_symlink("loop", root / "loop");
        fs::create_symlink(root / "a.txt", project / "to_root");
    }

    Sandbox sandbox(Level level = Level::full, std::uint64_t quota_gb = 0) const {
        return Sandbox{root, project, quota_gb, 512, level};
    }
    fs::path trash() const { return root / ".trash"; }
    fs::path journal() const { return trash() / ".журнал.jsonl"; }
    std::vector<Act> acts() const { return kv::sandbox_feed(root, 1000); }
};

std::string outside_text(const fs::path& p) { return "путь ведёт за пределы песочницы: " + p.string(); }

std::string error_of(const kv::FsResult<fs::path>& r) { return r ? "ok: " + r->string() : r.error().message(); }

void make_sparse(const fs::path& file, std::uint64_t bytes) {
    spit(file, "");
    fs::resize_file(file, bytes);
}

}  // namespace

TEST(Sandbox, ResolvesPathsAgainstTheRealRoot) {
    Workspace w;
    const fs::path& r = w.root;
    struct Row {
        std::string path;
        std::string expected;  // "ok: <path>" or the error message
    };
    const Row rows[] = {
        {"", "ok: " + r.string()},
        {"a.txt", "ok: " + (r / "a.txt").string()},
        {(r / "a.txt").string(), "ok: " + (r / "a.txt").string()},
        {"new.txt", "ok: " + (r / "new.txt").string()},
        {"sub/", "ok: " + (r / "sub").string()},
        {"sub/new/", "ok: " + (r / "sub/new").string()},
        {"sub/..", "ok: " + r.string()},
        {"../ws/a.txt", "ok: " + (r / "a.txt").string()},
        {"../ws/new.txt", "ok: " + (r / "new.txt").string()},
        {"link_in", "ok: " + (r / "sub/t.txt").string()},
        // Climbing out, and a sibling whose name merely begins with the root's.
        {"..", outside_text(w.base)},
        {"../outside/secret", outside_text(w.outside / "secret")},
        {"../outside/new", outside_text(w.outside / "new")},
        {"../ws2/f", outside_text(w.sibling / "f")},
        {(w.sibling / "new").string(), outside_text(w.sibling / "new")},
        {"/etc/passwd", outside_text("/etc/passwd")},
        // Only the last component may be missing.
        {"nodir/new.txt", outside_text(r / "nodir/new.txt")},
        {"nodir/..", outside_text(r / "nodir/..")},
        // Links that lead out, and final links that do not resolve at all.
        {"link_out", outside_text(w.outside / "secret")},
        {"link_out_dir/secret", outside_text(w.outside / "secret")},
        {"link_out_dir/new", outside_text(w.outside / "new")},
        {"dangling_in", outside_text(r / "dangling_in")},
        {"dangling_out", outside_text(r / "dangling_out")},
        {"loop", outside_text(r / "loop")},
        // The trash can never be named.
        {".trash", outside_text(r / ".trash")},
        {".trash/x", outside_text(r / ".trash/x")},
        {"sub/.trash", outside_text(r / "sub/.trash")},
        // A name cut short by the system at a NUL would be a different file from the one checked.
        {std::string("a.sh\0.txt", 9), outside_text(r / std::string("a.sh\0.txt", 9))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(error_of(kv::resolve_workspace_path(w.root, row.path)), row.expected);
    }
}

TEST(Sandbox, RootThatIsMissingOrHoldsTheTrashNameRefusesEverything) {
    Workspace w;
    EXPECT_EQ(error_of(kv::resolve_workspace_path(w.base / "gone", "x")), outside_text(w.base / "gone" / "x"));
    EXPECT_EQ(error_of(kv::resolve_workspace_path(w.base / "gone", "")), outside_text(w.base / "gone"));
    fs::create_directories(w.base / ".trash" / "ws");
    EXPECT_EQ(error_of(kv::resolve_workspace_path(w.base / ".trash" / "ws", "")),
              outside_text(w.base / ".trash" / "ws"));
    // A root given through a link works on its real place.
    fs::create_symlink(w.root, w.base / "ws-link");
    EXPECT_EQ(error_of(kv::resolve_workspace_path(w.base / "ws-link", "a.txt")), "ok: " + (w.root / "a.txt").string());
}

TEST(Sandbox, WriteChecksByLevelAndFileType) {
    Workspace w;
    const fs::path& r = w.root;
    const std::string ro = "на этом уровне прав запись запрещена";
    const std::string po = "писать можно только в свою папку проекта";
    struct Row {
        Level level;
        std::string path;
        std::string expected;
    };
    const Row rows[] = {
        {Level::read_only, "проект/x.txt", ro},
        {Level::read_only, "../outside/x", outside_text(w.outside / "x")},
        {Level::project, "проект/x.txt", "ok: " + (w.project / "x.txt").string()},
        {Level::project, "проект", "ok: " + w.project.string()},
        {Level::project, "x.txt", po},
        {Level::project, "проект/to_root", po},
        {Level::project, "проект/../a.txt", po},
        {Level::project, "", po},
        {Level::full, "x.txt", "ok: " + (r / "x.txt").string()},
        {Level::full, "Run.EXE", "исполняемые файлы записывать нельзя: EXE"},
        {Level::full, "a.js", "исполняемые файлы записывать нельзя: js"},
        {Level::full, "a.sh", "исполняемые файлы записывать нельзя: sh"},
        {Level::full, "setup.Ps1", "исполняемые файлы записывать нельзя: Ps1"},
        {Level::full, "проект/x.bat", "исполняемые файлы записывать нельзя: bat"},
        {Level::project, "проект/x.lnk", "исполняемые файлы записывать нельзя: lnk"},
        {Level::full, "a.json", "ok: " + (r / "a.json").string()},
        {Level::full, "archive.sh.txt", "ok: " + (r / "archive.sh.txt").string()},
        {Level::full, "archive.zip", "ok: " + (r / "archive.zip").string()},
        {Level::full, ".sh", "ok: " + (r / ".sh").string()},
        {Level::full, "a.", "ok: " + (r / "a.").string()},
        {Level::full, "a.shh", "ok: " + (r / "a.shh").string()},
        {Level::full, ".trash/x.txt", outside_text(r / ".trash/x.txt")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path + " at " + std::string(kv::level_name(row.level)));
        EXPECT_EQ(error_of(kv::resolve_for_write(w.sandbox(row.level), row.path)), row.expected);
    }
    // Without its project folder the project level writes nowhere.
    fs::remove_all(w.project);
    EXPECT_EQ(error_of(kv::resolve_for_write(w.sandbox(Level::project), "проект/x.txt")),
              outside_text(w.project / "x.txt"));
    fs::create_directories(w.root / "other");
    EXPECT_EQ(error_of(kv::resolve_for_write(w.sandbox(Level::project), "other")), po);
    Sandbox no_project = w.sandbox(Level::project);
    no_project.project.reset();
    EXPECT_EQ(error_of(kv::resolve_for_write(no_project, "a.txt")), po);
}

TEST(Sandbox, WriteCreatesOrReplacesAndJournalsWithTheFirstAct) {
    Workspace w;
    ASSERT_FALSE(fs::exists(w.trash()));
    auto first = kv::sandbox_write(w.sandbox(), "проект/notes.md", "привет");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, w.project / "notes.md");
    EXPECT_EQ(slurp(w.project / "notes.md"), "привет");
    ASSERT_TRUE(kv::sandbox_write(w.sandbox(), "проект/notes.md", "x"));
    EXPECT_EQ(slurp(w.project / "notes.md"), "x");
    // A link inside the root writes its target.
    ASSERT_TRUE(kv::sandbox_write(w.sandbox(), "link_in", "через ссылку"));
    EXPECT_EQ(slurp(w.root / "sub/t.txt"), "через ссылку");
    EXPECT_TRUE(fs::is_symlink(w.root / "link_in"));

    auto acts = w.acts();
    ASSERT_EQ(acts.size(), 3u);
    EXPECT_EQ(acts[0].what, "write");
    EXPECT_EQ(acts[0].path, "проект/notes.md");
    EXPECT_EQ(acts[0].size, 12u);
    EXPECT_FALSE(acts[0].refused);
    EXPECT_NEAR(static_cast<double>(acts[0].at), static_cast<double>(std::time(nullptr)), 5);
    EXPECT_EQ(acts[2].path, "sub/t.txt");
    // One compact line per act, keys in order, non-ASCII as UTF-8.
    std::string journal = slurp(w.journal());
    EXPECT_EQ(journal.substr(0, journal.find('\n')),
              R"({"what":"write","path":"проект/notes.md","size":12,"at":)" + std::to_string(acts[0].at) +
                  R"(,"refused":null})");
}

TEST(Sandbox, RefusedWritesChangeNothing) {
    Workspace w;
    // Through dangling links nothing may be created, inside or outside.
    for (const char* link : {"dangling_in", "dangling_out", "link_out"}) {
        SCOPED_TRACE(link);
        EXPECT_FALSE(kv::sandbox_write(w.sandbox(), link, "x"));
    }
    EXPECT_FALSE(fs::exists(w.root / "missing"));
    EXPECT_FALSE(fs::exists(w.outside / "missing"));
    EXPECT_EQ(slurp(w.outside / "secret"), "secret");
    EXPECT_FALSE(kv::sandbox_write(w.sandbox(), "nodir/x.txt", "x"));
    EXPECT_FALSE(fs::exists(w.root / "nodir"));
    EXPECT_FALSE(kv::sandbox_write(w.sandbox(), std::string("a.sh\0.txt", 9), "x"));
    EXPECT_FALSE(fs::exists(w.root / "a.sh"));
    EXPECT_FALSE(fs::exists(w.trash()));  // the operations journal nothing themselves on refusal
}

TEST(Sandbox, WriteToSomethingThatIsNoFileFailsWithoutHanging) {
    Workspace w;
    ASSERT_EQ(::mkfifo((w.root / "pipe").c_str(), 0644), 0);
    auto r = kv::sandbox_write(w.sandbox(), "pipe", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FsError::Kind::Io);
    auto d = kv::sandbox_write(w.sandbox(), "sub", "x");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "файловая система: Is a directory (os error 21)");
}

TEST(Sandbox, SizeLimitAndQuota) {
    Workspace w;
    // Bytes that are never touched: the size and quota checks come before any file work, so half a gigabyte
    // of untouched mapping shows the real limit without being built.
    const std::size_t n = 537'919'488;
    void* map = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const std::string_view big(static_cast<const char*>(map), n);
    make_sparse(w.root / "big.bin", kGiB);
    // 537,919,487 bytes pass the size check: the quota, checked after it, is what refuses.
    EXPECT_EQ(error_of(kv::sandbox_write(w.sandbox(Level::full, 1), "x.txt", big.substr(0, n - 1))),
              "превышена квота: 1 ГБ из 1");
    EXPECT_EQ(error_of(kv::sandbox_write(w.sandbox(Level::full, 1), "x.txt", big)),
              "файл больше разрешённого: 513 МБ");
    ::munmap(map, n);
    EXPECT_FALSE(fs::exists(w.root / "x.txt"));
    fs::remove(w.root / "big.bin");

    // The usage counts apparent sizes, the trash included; links count as themselves.
    make_sparse(w.root / "sub" / "film.bin", 19 * kGiB);
    make_sparse(w.trash() / "1-old.bin", kGiB * 9 / 10);
    EXPECT_EQ(kv::workspace_usage_gb(w.sandbox()), 19u);
    EXPECT_TRUE(kv::sandbox_write(w.sandbox(Level::full, 20), "x.txt", "x"));
    EXPECT_TRUE(kv::sandbox_write(w.sandbox(Level::full, 0), "x.txt", "x"));
    make_sparse(w.trash() / "1-old.bin", kGiB);
    EXPECT_EQ(error_of(kv::sandbox_write(w.sandbox(Level::full, 20), "x.txt", "x")), "превышена квота: 20 ГБ из 20");
    EXPECT_TRUE(kv::sandbox_write(w.sandbox(Level::full, 0), "x.txt", "x"));
    // A link to a huge file outside is not followed by the count.
    make_sparse(w.outside / "huge.bin", 100 * kGiB);
    fs::create_symlink(w.outside, w.root / "sub" / "to-outside");
    EXPECT_EQ(kv::workspace_usage_gb(w.sandbox()), 20u);
    EXPECT_EQ(kv::folder_bytes(w.base / "gone"), 0u);
}

TEST(Sandbox, DeleteMovesIntoTheTrashAndJournals) {
    Workspace w;
    spit(w.project / "d" / "inner.txt", "inner");
    // The sandbox's clock, not time(): that one is the kernel's coarse clock and may still show the last second.
    auto unix_now = [] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    };
    const std::uint64_t before = unix_now();
    auto grave = kv::sandbox_delete(w.sandbox(Level::project), "проект/d");
    ASSERT_TRUE(grave) << grave.error().message();
    const std::uint64_t after = unix_now();
    EXPECT_EQ(grave->parent_path(), w.root / ".trash");
    std::string name = grave->filename().string();
    auto dash = name.find('-');
    ASSERT_NE(dash, std::string::npos);
    std::uint64_t secs = std::stoull(name.substr(0, dash));
    EXPECT_TRUE(secs >= before && secs <= after);
    EXPECT_EQ(name.substr(dash), "-d");
    EXPECT_EQ(slurp(*grave / "inner.txt"), "inner");
    EXPECT_FALSE(fs::exists(w.project / "d"));
    auto acts = w.acts();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0], (Act{"delete", "проект/d", 0, acts[0].at, std::nullopt}));

    // The project folder itself may go at level project.
    EXPECT_TRUE(kv::sandbox_delete(w.sandbox(Level::project), "проект"));
    EXPECT_FALSE(fs::exists(w.project));
}

TEST(Sandbox, DeleteNeverReplacesAGrave) {
    Workspace w;
    // Graves already taken for this second and the next one: a delete in either must find a fresh name.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    for (std::uint64_t s = now; s <= now + 1; ++s) spit(w.trash() / (std::to_string(s) + "-a.txt"), "old grave");
    std::vector<fs::path> graves;
    for (int i = 0; i < 3; ++i) {
        spit(w.root / "a.txt", "content " + std::to_string(i));
        auto g = kv::sandbox_delete(w.sandbox(), "a.txt");
        ASSERT_TRUE(g) << g.error().message();
        graves.push_back(*g);
    }
    for (std::uint64_t s = now; s <= now + 1; ++s)
        EXPECT_EQ(slurp(w.trash() / (std::to_string(s) + "-a.txt")), "old grave");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(slurp(graves[i]), "content " + std::to_string(i));
        EXPECT_TRUE(graves[i].filename().string().ends_with("-a.txt"));
    }
}

TEST(Sandbox, DeleteRefusals) {
    Workspace w;
    spit(w.root / "app.js", "x");
    EXPECT_EQ(error_of(kv::sandbox_delete(w.sandbox(), "app.js")), "исполняемые файлы записывать нельзя: js");
    EXPECT_EQ(error_of(kv::sandbox_delete(w.sandbox(Level::read_only), "a.txt")),
              "на этом уровне прав запись запрещена");
    EXPECT_EQ(error_of(kv::sandbox_delete(w.sandbox(Level::project), "a.txt")),
              "писать можно только в свою папку проекта");
    EXPECT_EQ(error_of(kv::sandbox_delete(w.sandbox(), ".trash")), outside_text(w.trash()));
    EXPECT_TRUE(fs::exists(w.root / "app.js") && fs::exists(w.root / "a.txt"));
    EXPECT_EQ(slurp(w.outside / "secret"), "secret");
    EXPECT_FALSE(fs::exists(w.trash()));
    // A missing file in an existing folder is an I/O failure, found after the trash was made.
    EXPECT_EQ(error_of(kv::sandbox_delete(w.sandbox(), "missing.txt")),
              "файловая система: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_directory(w.trash()));
}

TEST(Sandbox, DeleteMovesALinkAsItself) {
    Workspace w;
    // Wherever a link points, in the workspace, outside it or nowhere, the link goes and its target stays.
    for (const char* name : {"link_in", "link_out", "link_out_dir", "dangling_out", "loop"}) {
        SCOPED_TRACE(name);
        const fs::path link = w.root / name;
        const fs::path pointed = fs::read_symlink(link);
        auto grave = kv::sandbox_delete(w.sandbox(), name);
        ASSERT_TRUE(grave) << grave.error().message();
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        ASSERT_TRUE(fs::is_symlink(*grave));
        EXPECT_EQ(fs::read_symlink(*grave), pointed);
    }
    EXPECT_EQ(slurp(w.root / "sub" / "t.txt"), "T");
    EXPECT_EQ(slurp(w.outside / "secret"), "secret");
    EXPECT_EQ(w.acts().back(), (Act{"delete", "loop", 0, w.acts().back().at, std::nullopt}));

    // And comes back as itself, also when it leads nowhere.
    auto grave = kv::sandbox_delete(w.sandbox(), "dangling_in");
    ASSERT_TRUE(grave);
    auto back = kv::sandbox_restore(w.sandbox(), *grave, "again");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(fs::read_symlink(w.root / "again"), w.root / "missing");
}

TEST(Sandbox, SwappingFoldersForLinksDuringWritesNeverLeavesTheRoot) {
    Workspace w;
    // A link in the trash that leads out, as a user's link deleted earlier would be.
    fs::create_directories(w.outside / "target");
    fs::create_symlink(w.outside / "target", w.root / "door");
    auto door = kv::sandbox_delete(w.sandbox(), "door");
    ASSERT_TRUE(door) << door.error().message();
    fs::path link_grave = *door;

    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!done) {
            if (kv::sandbox_write(w.sandbox(), "sub/x.txt", "agent")) ++written;
            (void)kv::sandbox_list(w.sandbox(), "sub");
            (void)kv::sandbox_read(w.sandbox(), "sub/t.txt");
        }
    });
    struct Join {
        std::atomic<bool>& done;
        std::thread& t;
        ~Join() {
            done = true;
            if (t.joinable()) t.join();
        }
    } join{done, writer};
    // The checked folder "sub" goes to the trash and the link comes back in its place, and the other way round.
    // A write checked just before a delete may make "sub" again as a fresh folder; that one goes to the trash too.
    auto put_back = [&](const fs::path& grave) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (kv::sandbox_restore(w.sandbox(), grave, "sub")) return true;
            (void)kv::sandbox_delete(w.sandbox(), "sub");
        }
        return false;
    };
    for (int i = 0; i < 300; ++i) {
        auto dir_grave = kv::sandbox_delete(w.sandbox(), "sub");
        ASSERT_TRUE(dir_grave) << dir_grave.error().message();
        ASSERT_TRUE(put_back(link_grave));
        auto again = kv::sandbox_delete(w.sandbox(), "sub");
        ASSERT_TRUE(again) << again.error().message();
        ASSERT_TRUE(fs::is_symlink(*again));
        link_grave = *again;
        ASSERT_TRUE(put_back(*dir_grave));
    }
    done = true;
    writer.join();
    EXPECT_TRUE(fs::is_empty(w.outside / "target"));
    EXPECT_TRUE(fs::is_symlink(link_grave));
    EXPECT_EQ(slurp(w.root / "sub" / "t.txt"), "T");
}

TEST(Sandbox, RestoreTakesAGraveBack) {
    Workspace w;
    spit(w.project / "r.txt", "keep me");
    auto grave = kv::sandbox_delete(w.sandbox(Level::project), "проект/r.txt");
    ASSERT_TRUE(grave);
    spit(w.project / "r.txt", "replaced by the restore");
    auto back = kv::sandbox_restore(w.sandbox(Level::project), *grave, "проект/r.txt");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, w.project / "r.txt");
    EXPECT_EQ(slurp(w.project / "r.txt"), "keep me");
    EXPECT_FALSE(fs::exists(*grave));
    auto acts = w.acts();
    ASSERT_EQ(acts.size(), 2u);
    EXPECT_EQ(acts[1], (Act{"restore", "проект/r.txt", 0, acts[1].at, std::nullopt}));
}

TEST(Sandbox, RestoreRefusals) {
    Workspace w;
    spit(w.root / "g.txt", "g");
    auto grave = kv::sandbox_delete(w.sandbox(), "g.txt");
    ASSERT_TRUE(grave);
    const std::string journal = slurp(w.journal());
    struct Row {
        Level level;
        fs::path grave;
        std::string to;
        std::string expected;
    };
    const Row rows[] = {
        {Level::full, w.root / "a.txt", "b.txt", outside_text(w.root / "a.txt")},
        {Level::full, "../outside/secret", "b.txt", outside_text("../outside/secret")},
        {Level::full, w.trash() / "missing", "b.txt", outside_text(w.trash() / "missing")},
        {Level::full, w.trash(), "b.txt", outside_text(w.trash())},
        {Level::full, w.journal(), "b.txt", outside_text(w.journal())},
        {Level::read_only, *grave, "g.txt", "на этом уровне прав запись запрещена"},
        {Level::project, *grave, "g.txt", "писать можно только в свою папку проекта"},
        {Level::full, *grave, "g.sh", "исполняемые файлы записывать нельзя: sh"},
        {Level::full, *grave, "../outside/g.txt", outside_text(w.outside / "g.txt")},
        {Level::full, *grave, ".trash/g.txt", outside_text(w.trash() / "g.txt")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.grave.string() + " -> " + row.to);
        EXPECT_EQ(error_of(kv::sandbox_restore(w.sandbox(row.level), row.grave, row.to)), row.expected);
    }
    EXPECT_EQ(slurp(*grave), "g");
    EXPECT_EQ(slurp(w.journal()), journal);
    EXPECT_EQ(slurp(w.root / "a.txt"), "A");
}

TEST(Sandbox, ListingIsSortedAndHidesTheTrash) {
    Workspace w;
    Sandbox sb = w.sandbox(Level::read_only);
    fs::create_directories(w.root / "B-dir");
    spit(w.root / "B.txt", "bb");
    spit(w.root / ".hidden", "h");
    spit(w.root / "sub" / ".trash" / "x", "never listed");
    ASSERT_TRUE(kv::sandbox_delete(w.sandbox(), "a.txt"));  // makes the trash at the root
    auto list = kv::sandbox_list(sb, "");
    ASSERT_TRUE(list) << list.error().message();
    // A link is listed as itself: not a folder, the size of its own target text.
    auto size_of = [](const fs::path& p) { return static_cast<std::uint64_t>(fs::read_symlink(p).string().size()); };
    const std::vector<DirEntry> expected = {
        {"B-dir", true, 0},
        {"sub", true, 0},
        {"проект", true, 0},
        {".hidden", false, 1},
        {"B.txt", false, 2},
        {"dangling_in", false, size_of(w.root / "dangling_in")},
        {"dangling_out", false, size_of(w.root / "dangling_out")},
        {"link_in", false, size_of(w.root / "link_in")},
        {"link_out", false, size_of(w.root / "link_out")},
        {"link_out_dir", false, size_of(w.root / "link_out_dir")},
        {"loop", false, 4},
    };
    EXPECT_EQ(*list, expected);
    auto sub = kv::sandbox_list(sb, "sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(*sub, (std::vector<DirEntry>{{"t.txt", false, 1}}));

    EXPECT_EQ(kv::sandbox_list(sb, "link_out_dir").error().message(), outside_text(w.outside));
    EXPECT_EQ(kv::sandbox_list(sb, "nothing").error().message(),
              "файловая система: No such file or directory (os error 2)");
    EXPECT_EQ(kv::sandbox_list(sb, "B.txt").error().message(), "файловая система: Not a directory (os error 20)");
    EXPECT_EQ(kv::sandbox_list(sb, ".trash").error().message(), outside_text(w.trash()));
}

TEST(Sandbox, ReadingIsBoundedAndNeverHangs) {
    Workspace w;
    Sandbox sb = w.sandbox(Level::read_only);
    EXPECT_EQ(kv::sandbox_read(sb, "link_in").value(), "T");
    spit(w.root / "empty", "");
    EXPECT_EQ(kv::sandbox_read(sb, "empty").value(), "");
    make_sparse(w.root / "huge.txt", 513 * kv::kMiB);
    EXPECT_EQ(kv::sandbox_read(sb, "huge.txt").error().message(), "файл больше разрешённого: 513 МБ");
    Sandbox small = sb;
    small.max_file_mb = 1;
    make_sparse(w.root / "edge.txt", 2 * kv::kMiB - 1);
    EXPECT_EQ(kv::sandbox_read(small, "edge.txt").value().size(), 2 * kv::kMiB - 1);
    make_sparse(w.root / "edge.txt", 2 * kv::kMiB);
    EXPECT_EQ(kv::sandbox_read(small, "edge.txt").error().message(), "файл больше разрешённого: 2 МБ");
    ASSERT_EQ(::mkfifo((w.root / "pipe").c_str(), 0644), 0);
    EXPECT_EQ(kv::sandbox_read(sb, "pipe").error().kind, FsError::Kind::Io);
    EXPECT_EQ(kv::sandbox_read(sb, "sub").error().message(), "файловая система: Is a directory (os error 21)");
    EXPECT_EQ(kv::sandbox_read(sb, "link_out").error().message(), outside_text(w.outside / "secret"));
    EXPECT_EQ(kv::sandbox_read(sb, "nothing").error().message(),
              "файловая система: No such file or directory (os error 2)");
}

TEST(Sandbox, RelativePaths) {
    Workspace w;
    EXPECT_EQ(kv::relative_path(w.root, w.root / "проект" / "a.txt"), "проект/a.txt");
    EXPECT_EQ(kv::relative_path(w.root, w.root), "");
    EXPECT_EQ(kv::relative_path(w.root, w.sibling / "f"), (w.sibling / "f").relative_path().string());
    EXPECT_EQ(kv::relative_path(w.base / "gone", w.root / "a"), (w.root / "a").relative_path().string());
    EXPECT_EQ(kv::relative_path(w.root, w.root / "bad\xFFname"), "bad\xEF\xBF\xBDname");
}

TEST(Sandbox, JournalNeedsNoTrashButNeverCreatesTheRoot) {
    Workspace w;
    kv::journal_append(w.sandbox(), "write", "../x", "путь ведёт за пределы песочницы: /x");
    auto acts = w.acts();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0], (Act{"write", "../x", 0, acts[0].at, "путь ведёт за пределы песочницы: /x"}));
    kv::journal_append(Sandbox{w.base / "gone", std::nullopt}, "write", "x", "r");
    EXPECT_FALSE(fs::exists(w.base / "gone"));
}

TEST(Sandbox, FeedReadsTheLastLines) {
    Workspace w;
    auto line = [](int i) {
        return R"({"what":"write","path":"f)" + std::to_string(i) + R"(","size":1,"at":)" + std::to_string(i) +
               R"(,"refused":null})";
    };
    std::string journal;
    for (int i = 0; i < 60; ++i) journal += line(i) + "\n";
    spit(w.journal(), journal);
    auto acts = kv::sandbox_feed(w.root, 50);
    ASSERT_EQ(acts.size(), 50u);
    EXPECT_EQ(acts.front().path, "f10");
    EXPECT_EQ(acts.back().path, "f59");

    // Unreadable lines still count towards the limit.
    journal.clear();
    for (int i = 0; i < 60; ++i) journal += (i == 20 || i == 30 || i == 59 ? "{broken" : line(i)) + "\r\n";
    spit(w.journal(), journal);
    acts = kv::sandbox_feed(w.root, 50);
    ASSERT_EQ(acts.size(), 47u);
    EXPECT_EQ(acts.front().path, "f10");
    EXPECT_EQ(acts.back().path, "f58");

    struct Row {
        std::string line;
        std::optional<Act> expected;
    };
    const Row rows[] = {
        {R"({"what":"delete","path":"p","at":5})", Act{"delete", "p", 0, 5, std::nullopt}},
        {R"({"what":"write","path":"p","size":3,"at":5,"refused":"нет","extra":[1]})", Act{"write", "p", 3, 5, "нет"}},
        {R"( {"what":"write","path":"p","at":5} )", Act{"write", "p", 0, 5, std::nullopt}},
        {R"({"what":"write","path":"p","size":3})", std::nullopt},
        {R"({"what":"write","path":"p","at":5} x)", std::nullopt},
        {R"({"what":"write","path":"p","at":5}{})", std::nullopt},
        {R"({"what":"write","path":"p","at":5,"at":6})", std::nullopt},
        {R"({"what":"write","path":"p","at":-5})", std::nullopt},
        {R"({"what":"write","path":"p","at":5.5})", std::nullopt},
        {R"({"what":"write","path":"p","at":"5"})", std::nullopt},
        {R"({"what":"write","path":"p","at":5,"refused":7})", std::nullopt},
        {R"([1])", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        spit(w.journal(), row.line + "\n");
        acts = kv::sandbox_feed(w.root, 50);
        if (row.expected) {
            ASSERT_EQ(acts.size(), 1u);
            EXPECT_EQ(acts[0], *row.expected);
        } else {
            EXPECT_TRUE(acts.empty());
        }
    }

    spit(w.journal(), line(1) + "\n\xFF\n");
    EXPECT_TRUE(kv::sandbox_feed(w.root, 50).empty());
    fs::remove(w.journal());
    EXPECT_TRUE(kv::sandbox_feed(w.root, 50).empty());
}

TEST(Sandbox, ConcurrentAppendsKeepWholeLines) {
    Workspace w;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                kv::journal_append(w.sandbox(), "write", std::string(200, static_cast<char>('a' + t)), "r");
        });
    for (auto& t : threads) t.join();
    auto acts = kv::sandbox_feed(w.root, 10000);
    EXPECT_EQ(acts.size(), 800u);
}

TEST(Sandbox, Clock) {
    const auto ms = kv::now_unix_ms();
    const auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    EXPECT_NEAR(static_cast<double>(ms), static_cast<double>(expected), 1000);
}
