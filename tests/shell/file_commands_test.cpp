#include "shell/file_commands.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/raw_socket.h"
#include "bridge/resident.h"
#include "fakes.h"
#include "served.h"
#include "shell/app_state.h"
#include "shell/command_table.h"
#include "testing/testing.h"

namespace fs = std::filesystem;
using kv::json::Json;
using kv::testing::EnvGuard;
using kv::testing::slurp;
using kv::testing::spit;
using kv::testing::TempDir;

namespace {

// An application state whose workspace and state folder live in a temporary folder.
struct Fixture : kv::fakes::CommandFixture {
    fs::path base = fs::canonical(dir.path());
    fs::path root = base / "ws";
    fs::path state_dir = base / "state";
    EnvGuard state_env{"KORVANE_STATE_DIR", state_dir.string()};
    kv::AppState& state = app;

    // The defaults (level "project") on the temporary workspace.
    kv::Config config() const {
        kv::Config c = kv::Config::defaults();
        c.workspace = root;
        c.data_dir = base / "data";
        return c;
    }

    Fixture() : CommandFixture(kv::file_commands()) {
        *app.config.lock() = config();
        fs::create_directories(root / "проект");
    }

    std::string ok(const std::string& name, const Json& args) {
        auto r = call(name, args);
        if (!r) {
            ADD_FAILURE() << name << ": " << r.error();
            return {};
        }
        return r->dump();
    }
    std::string err(const std::string& name, const Json& args) {
        auto r = call(name, args);
        if (r) {
            ADD_FAILURE() << name << " answered " << r->dump();
            return {};
        }
        return r.error();
    }
    Json feed() { return *call("fs_feed", Json::object()); }
    kv::Level level() { return state.config.snapshot().sandbox_level; }
};

// The journal entries without their time stamps.
Json without_times(Json acts) {
    for (auto& a : acts) {
        EXPECT_TRUE(a["at"].is_number_unsigned());
        a.erase("at");
    }
    return acts;
}

}  // namespace

TEST(FileCommands, SandboxOfACall) {
    kv::Config c = kv::Config::defaults();
    c.workspace = "rel/ws/";
    c.workspace_quota_gb = 7;
    c.sandbox_level = kv::Level::read_only;
    kv::Sandbox sb = kv::project_root(c);
    EXPECT_EQ(sb.root, fs::path("rel/ws/"));
    EXPECT_EQ(sb.project, fs::path("rel/ws/проект"));
    EXPECT_EQ(sb.quota_gb, 7u);
    EXPECT_EQ(sb.max_file_mb, 512u);
    EXPECT_EQ(sb.level, kv::Level::read_only);

    kv::cmd::Table t = kv::file_commands();
    std::vector<std::string> names;
    for (const auto& cmd : t) {
        names.push_back(cmd.name);
        EXPECT_EQ(cmd.runs, kv::cmd::Runs::task);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"fs_list", "fs_read", "fs_write", "fs_delete", "fs_restore", "fs_feed",
                                               "set_sandbox_level"}));
}

TEST(FileCommands, WriteListDeleteRestoreFeed) {
    Fixture f;
    EXPECT_EQ(f.ok("fs_list", {{"path", ""}}), R"([{"name":"проект","is_dir":true,"size":0}])");
    EXPECT_EQ(f.ok("fs_feed", Json::object()), "[]");

    EXPECT_EQ(f.ok("fs_write", {{"path", "проект/./план.md"}, {"text", "шаг 1"}}), R"("проект/план.md")");
    EXPECT_EQ(slurp(f.root / "проект" / "план.md"), "шаг 1");
    EXPECT_EQ(f.ok("fs_read", {{"path", "проект/план.md"}}), R"("шаг 1")");
    EXPECT_EQ(f.ok("fs_list", {{"path", "проект"}}), R"([{"name":"план.md","is_dir":false,"size":8}])");

    std::string grave = Json::parse(f.ok("fs_delete", {{"path", "проект/план.md"}})).get<std::string>();
    EXPECT_EQ(fs::path(grave).parent_path(), f.root / ".trash");
    EXPECT_TRUE(grave.ends_with("-план.md"));
    EXPECT_FALSE(fs::exists(f.root / "проект" / "план.md"));
    // The trash never shows.
    EXPECT_EQ(f.ok("fs_list", {{"path", ""}}), R"([{"name":"проект","is_dir":true,"size":0}])");

    EXPECT_EQ(f.ok("fs_restore", {{"grave", grave}, {"to", "проект/план.md"}}), R"("проект/план.md")");
    EXPECT_EQ(slurp(f.root / "проект" / "план.md"), "шаг 1");

    EXPECT_EQ(without_times(f.feed()), Json::parse(R"([
        {"what":"write","path":"проект/план.md","size":8,"refused":null},
        {"what":"delete","path":"проект/план.md","size":0,"refused":null},
        {"what":"restore","path":"проект/план.md","size":0,"refused":null}])"));
}

TEST(FileCommands, LevelChangeGovernsTheNextCall) {
    Fixture f;
    const std::string po = "писать можно только в свою папку проекта";
    EXPECT_EQ(f.err("fs_write", {{"path", "корень.txt"}, {"text", "x"}}), po);

    EXPECT_EQ(f.ok("set_sandbox_level", {{"level", "full"}}), "null");
    EXPECT_EQ(f.level(), kv::Level::full);
    EXPECT_EQ(kv::Config::load(f.state_dir / "korvane.json")->sandbox_level, kv::Level::full);
    EXPECT_EQ(f.ok("fs_write", {{"path", "корень.txt"}, {"text", "x"}}), R"("корень.txt")");

    EXPECT_EQ(f.ok("set_sandbox_level", {{"level", "read-only"}}), "null");
    const std::string ro = "на этом уровне прав запись запрещена";
    EXPECT_EQ(f.err("fs_write", {{"path", "проект/a.txt"}, {"text", "x"}}), ro);
    EXPECT_EQ(f.err("fs_delete", {{"path", "корень.txt"}}), ro);
    EXPECT_TRUE(fs::exists(f.root / "корень.txt"));
    // Reading works at every level.
    EXPECT_EQ(f.ok("fs_read", {{"path", "корень.txt"}}), R"("x")");
    EXPECT_EQ(f.ok("fs_list", {{"path", ""}}).find("корень.txt") != std::string::npos, true);

    // Another spelling is no level: refused before anything changes.
    EXPECT_EQ(f.err("set_sandbox_level", {{"level", "Full"}}),
              "invalid args `level` for command `set_sandbox_level`: unknown variant `Full`, expected one of "
              "`read-only`, `project`, `full`");
    EXPECT_EQ(f.level(), kv::Level::read_only);

    EXPECT_EQ(without_times(f.feed()), Json::parse(R"([
        {"what":"write","path":"корень.txt","size":0,"refused":"писать можно только в свою папку проекта"},
        {"what":"write","path":"корень.txt","size":1,"refused":null},
        {"what":"write","path":"проект/a.txt","size":0,"refused":"на этом уровне прав запись запрещена"},
        {"what":"delete","path":"корень.txt","size":0,"refused":"на этом уровне прав запись запрещена"}])"));
}

TEST(FileCommands, RefusalsAreJournaledAsWritten) {
    Fixture f;
    EXPECT_EQ(f.ok("set_sandbox_level", {{"level", "full"}}), "null");
    spit(f.base / "outside" / "secret", "s");
    fs::create_symlink(f.base / "outside" / "new", f.root / "dangling");
    struct Row {
        std::string command;
        std::string path;
        std::string error;
    };
    const Row rows[] = {
        {"fs_write", "../outside/secret", "путь ведёт за пределы песочницы: " + (f.base / "outside/secret").string()},
        {"fs_write", "dangling", "путь ведёт за пределы песочницы: " + (f.root / "dangling").string()},
        {"fs_write", "./Run.EXE", "исполняемые файлы записывать нельзя: EXE"},
        {"fs_write", ".trash/x", "путь ведёт за пределы песочницы: " + (f.root / ".trash/x").string()},
        {"fs_delete", "missing.txt", "файловая система: No such file or directory (os error 2)"},
        {"fs_delete", "../ws2", "путь ведёт за пределы песочницы: " + (f.base / "ws2").string()},
    };
    Json expected = Json::array();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command + " " + row.path);
        Json args = {{"path", row.path}};
        if (row.command == "fs_write") args["text"] = "x";
        EXPECT_EQ(f.err(row.command, args), row.error);
        expected.push_back(
            {{"what", row.command == "fs_write" ? "write" : "delete"}, {"path", row.path}, {"size", 0}, {"refused", row.error}});
    }
    EXPECT_EQ(without_times(f.feed()), expected);
    EXPECT_FALSE(fs::exists(f.base / "outside" / "new"));
    EXPECT_EQ(slurp(f.base / "outside" / "secret"), "s");

    // A refused restore journals nothing.
    const std::string journal = slurp(f.root / ".trash" / ".журнал.jsonl");
    EXPECT_EQ(f.err("fs_restore", {{"grave", (f.root / "nothing").string()}, {"to", "x.txt"}}),
              "путь ведёт за пределы песочницы: " + (f.root / "nothing").string());
    EXPECT_EQ(slurp(f.root / ".trash" / ".журнал.jsonl"), journal);
}

TEST(FileCommands, ReadAnswersTextOnly) {
    Fixture f;
    spit(f.root / "empty.txt", "");
    spit(f.root / "bom.txt", "\xEF\xBB\xBFтекст");
    spit(f.root / "picture.png", "\x89PNG\r\n\x1A\n\xFF\xD8");
    EXPECT_EQ(f.ok("fs_read", {{"path", "empty.txt"}}), R"("")");
    EXPECT_EQ(*f.call("fs_read", {{"path", "bom.txt"}}), Json("\xEF\xBB\xBFтекст"));
    EXPECT_EQ(f.err("fs_read", {{"path", "picture.png"}}), "это не текстовый файл");
    EXPECT_EQ(f.err("fs_read", {{"path", "nothing.txt"}}), "файловая система: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(f.root / ".trash"));  // reads journal nothing

    // A whole file in one answer, which the bridge holds until the page takes it: as much as fits a page.
    spit(f.root / "fits.txt", std::string(kv::kPageFileBytes, 'x'));
    spit(f.root / "beyond.txt", std::string(kv::kPageFileBytes + 1, 'x'));
    EXPECT_EQ(f.call("fs_read", {{"path", "fits.txt"}})->get<std::string>().size(), kv::kPageFileBytes);
    EXPECT_EQ(f.err("fs_read", {{"path", "beyond.txt"}}),
              "файл слишком велик, чтобы показывать его целиком: можно до 8 МБ");
}

TEST(FileCommands, ArgumentsAreCheckedFirst) {
    Fixture f;
    EXPECT_EQ(f.err("fs_write", {{"text", "x"}}),
              "invalid args `path` for command `fs_write`: command fs_write missing required key path");
    EXPECT_EQ(f.err("fs_write", {{"path", "проект/a.txt"}}),
              "invalid args `text` for command `fs_write`: command fs_write missing required key text");
    EXPECT_EQ(f.err("fs_list", {{"path", 5}}),
              "invalid args `path` for command `fs_list`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(f.err("fs_restore", {{"to", "x"}}),
              "invalid args `grave` for command `fs_restore`: command fs_restore missing required key grave");
    EXPECT_EQ(f.err("set_sandbox_level", {{"level", nullptr}}),
              "invalid args `level` for command `set_sandbox_level`: invalid type: null, expected a string");
    EXPECT_FALSE(fs::exists(f.root / ".trash"));
    EXPECT_EQ(f.level(), kv::Level::project);
}

TEST(FileCommands, FailedSaveKeepsTheLevelInMemory) {
    Fixture f;
    // A state folder that cannot be made: the save fails, and its own text is the answer.
    spit(f.state_dir, "not a folder");
    kv::Config expected_config = f.state.config.snapshot();
    expected_config.sandbox_level = kv::Level::full;
    auto expected = kv::save_config(expected_config, kv::config_path());
    ASSERT_FALSE(expected);
    EXPECT_EQ(f.err("set_sandbox_level", {{"level", "full"}}), expected.error().message());
    EXPECT_EQ(f.level(), kv::Level::full);
    EXPECT_EQ(f.ok("fs_write", {{"path", "root.txt"}, {"text", "x"}}), R"("root.txt")");
}

// The whole road of pages that ask for a whole file again and again: each byte of a file of control characters is
// six in its answer, the bridge holds back a page's calls by what their answers may hold, and the large answers of
// every page share one reserve, so the process stays within its bound (150 MB with the 14 MB of an idle start)
// however many pages ask and whether they read their answers or not; once the pages are gone it hands back what
// they held.
TEST(FileCommands, WholeFilesOfControlCharactersStayWithinTheBoundAndGoWithThePage) {
    using namespace kv::bridge::testing;
    using namespace std::chrono_literals;
    auto wait_until = [](const std::function<bool()>& done) {
        // A bound on a lost state, not a measure.
        for (auto end = std::chrono::steady_clock::now() + 60s; !done();) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    };
    struct Row {
        const char* name;
        int pages;
        int calls;  // of each page
        bool reads;
    };
    for (const Row& row : {Row{"a page that never reads", 1, 50, false}, Row{"four pages that never read", 4, 20, false},
                           Row{"ten pages that never read", 10, 10, false}, Row{"a page that reads", 1, 6, true}}) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        kv::AppState app{kv::Config::defaults()};
        {
            auto c = app.config.lock();
            c->workspace = dir / "ws";
            c->data_dir = dir / "data";
        }
        spit(dir / "ws" / "проект" / "ctl.txt", std::string(kv::kPageFileBytes, '\x01'));
        kv::fakes::Served served(kv::file_commands(), kv::cmd::Context{&app, nullptr, nullptr, nullptr},
                                 [](kv::bridge::Options& o) { o.largest_answer = kv::largest_answer; });
        auto& server = *served.server;
        ASSERT_TRUE(restart_peak()) << "the kernel keeps the high-water mark of memory";
        const std::size_t before = resident_bytes();

        std::string asked;
        for (int i = 0; i < row.calls; ++i)
            asked += client_frame(fmt::format(R"({{"id":{},"cmd":"fs_read","args":{{"path":"проект/ctl.txt"}}}})", i));
        std::vector<std::unique_ptr<RawSocket>> pages;
        auto open_page = [&] {
            auto page = std::make_unique<RawSocket>();
            if (!page->open(server.port(), server.token(), "main") || !page->send_all(asked)) return false;
            pages.push_back(std::move(page));
            return true;
        };
        ASSERT_TRUE(open_page());
        if (row.reads) {
            // Every answer read whole, its bytes dropped as they come; the value's escapes hold no brace.
            RawSocket& page = *pages[0];
            int answers = 0;
            std::string tail = std::move(page.wire);
            while (answers < row.calls) {
                std::string more = page.read_some(1 << 16);
                ASSERT_FALSE(more.empty()) << answers << " answers came";
                tail += more;
                for (auto at = tail.find(R"({"id":)"); at != std::string::npos; at = tail.find(R"({"id":)", at + 1))
                    ++answers;
                tail.erase(0, tail.size() > 5 ? tail.size() - 5 : 0);
            }
        } else {
            // An answer waiting for the page: the calls behind it wait for the reserve, and those of the other
            // pages with them, every one read and none answered.
            auto waiting = [&](int pages) {
                return wait_until([&] {
                    auto st = server.stats();
                    return st.queued_bytes > 6 * kv::kPageFileBytes &&
                           st.large_waiting == static_cast<std::size_t>(pages * row.calls - 1);
                });
            };
            ASSERT_TRUE(waiting(1)) << server.stats().queued_bytes << " bytes queued";
            for (int i = 1; i < row.pages; ++i) ASSERT_TRUE(open_page());
            EXPECT_TRUE(waiting(row.pages)) << server.stats().large_waiting << " calls wait for the reserve";
            EXPECT_EQ(server.stats().large_bytes, kv::largest_answer("fs_read") + 64 + 1);  // its frame and id
        }
        const std::size_t peak = peak_bytes();
        EXPECT_LT(peak - before, 136 * kMiB) << "from " << before / kMiB << " MB";

        // The pages that wait go first, so the reserve the first one hands back finds no one left to build for.
        while (pages.size() > 1) pages.pop_back();
        ASSERT_TRUE(wait_until([&] { return server.connections() == 1; }));
        pages.clear();
        ASSERT_TRUE(wait_until([&] {
            auto st = server.stats();
            return server.connections() == 0 && st.queued_bytes == 0 && st.large_waiting == 0 && st.large_bytes == 0;
        }));
        EXPECT_LT(resident_bytes(), before + 6 * kMiB)
            << "from " << before / kMiB << " MB, " << (peak - before) / kMiB << " MB more at the most";
    }
}
