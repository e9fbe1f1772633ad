#include "store/migrations.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "raw_db.h"
#include "store/meetings.h"
#include "testing/testing.h"

using namespace kv::store;
using kv::testing::RawDb;
using kv::testing::slurp;
using kv::testing::spit;
using kv::testing::TempDir;

namespace {

constexpr std::string_view kTarget = "korvane_store::migrations";

// The first schema as an older build wrote it (no title column).
const char* kVersionOne = R"(
CREATE TABLE meetings (id TEXT PRIMARY KEY, started_at INTEGER NOT NULL, finished_at INTEGER, trigger TEXT NOT NULL,
    state TEXT NOT NULL, directory TEXT NOT NULL, sample_rate INTEGER NOT NULL, note TEXT);
CREATE INDEX meetings_started_at ON meetings (started_at DESC);
CREATE TABLE artifacts (meeting_id TEXT NOT NULL REFERENCES meetings (id) ON DELETE CASCADE, kind TEXT NOT NULL,
    path TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (meeting_id, kind));
CREATE TABLE processing (meeting_id TEXT NOT NULL REFERENCES meetings (id) ON DELETE CASCADE, stage TEXT NOT NULL,
    state TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, error TEXT, updated_at INTEGER NOT NULL,
    PRIMARY KEY (meeting_id, stage));
INSERT INTO meetings VALUES ('100', 100, 160, '"manual"', 'finished', '/m/100', 48000, 'заметка');
INSERT INTO processing VALUES ('100', 'encode', 'done', 1, NULL, 170);
PRAGMA user_version = 1;
)";

std::vector<std::string> texts(const std::vector<kv::log::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

}  // namespace

TEST(Migrations, ANewDatabaseInAMissingFolderGetsTheWholeSchemaWithoutACopy) {
    TempDir dir;
    fs::path file = dir / "a" / "b" / "meetings.sqlite";
    kv::log::Capture capture;
    auto store = open_meetings_db(file);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(texts(capture.lines(kTarget)),
              (std::vector<std::string>{"схема базы обновлена до версии 1", "схема базы обновлена до версии 2"}));
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "meetings.sqlite.before-v2"));

    RawDb raw(file);
    EXPECT_EQ(raw.one("PRAGMA user_version"), "2");
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('meetings')"),
              "id|TEXT|0|1;started_at|INTEGER|1|0;finished_at|INTEGER|0|0;trigger|TEXT|1|0;state|TEXT|1|0;"
              "directory|TEXT|1|0;sample_rate|INTEGER|1|0;note|TEXT|0|0;title|TEXT|0|0");
    EXPECT_EQ(raw.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('processing')"),
              "meeting_id|TEXT|1|NULL|1;stage|TEXT|1|NULL|2;state|TEXT|1|NULL|0;attempts|INTEGER|1|0|0;"
              "error|TEXT|0|NULL|0;updated_at|INTEGER|1|NULL|0");
    EXPECT_EQ(raw.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('artifacts')"),
              "meeting_id|TEXT|1|1;kind|TEXT|1|2;path|TEXT|1|0;created_at|INTEGER|1|0");
    EXPECT_EQ(raw.rows("SELECT name, desc FROM pragma_index_xinfo('meetings_started_at') WHERE key"), "started_at|1");
    EXPECT_EQ(raw.rows("SELECT \"table\", on_delete FROM pragma_foreign_key_list('processing') UNION ALL "
                       "SELECT \"table\", on_delete FROM pragma_foreign_key_list('artifacts')"),
              "meetings|CASCADE;meetings|CASCADE");
    store->reset();

    // Opened again at the newest version: nothing happens and nothing is logged.
    kv::log::Capture again;
    ASSERT_TRUE(open_meetings_db(file));
    EXPECT_TRUE(again.lines(kTarget).empty());
}

TEST(Migrations, AnOlderDatabaseIsCopiedWithWhatItsLogHoldsAndGainsTheTitle) {
    TempDir dir;
    fs::path file = dir / "meetings.sqlite";
    {
        // Its writer ended without a checkpoint: the committed rows are only in the -wal file.
        RawDb writer(file);
        ASSERT_EQ(sqlite3_db_config(writer.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
        ASSERT_TRUE(writer.exec("PRAGMA journal_mode = WAL"));
        ASSERT_TRUE(writer.exec(kVersionOne));
    }
    ASSERT_TRUE(fs::exists(dir / "meetings.sqlite-wal"));
    fs::copy_file(file, dir / "bare.sqlite");
    EXPECT_NE(RawDb(dir / "bare.sqlite").one("PRAGMA user_version"), "1");  // the main file alone lacks them

    kv::log::Capture capture;
    auto store = open_meetings_db(file);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(texts(capture.lines(kTarget)), (std::vector<std::string>{"схема базы обновлена до версии 2"}));

    RawDb copy(dir / "meetings.sqlite.before-v2");
    EXPECT_EQ(copy.one("PRAGMA user_version"), "1");
    EXPECT_EQ(copy.rows("SELECT * FROM meetings"), "100|100|160|\"manual\"|finished|/m/100|48000|заметка");
    EXPECT_EQ(copy.one("SELECT count(*) FROM pragma_table_info('meetings') WHERE name = 'title'"), "0");

    RawDb main(file);
    EXPECT_EQ(main.one("PRAGMA user_version"), "2");
    EXPECT_EQ(main.rows("SELECT * FROM meetings"), "100|100|160|\"manual\"|finished|/m/100|48000|заметка|NULL");
    EXPECT_EQ(main.rows("SELECT stage, state, attempts FROM processing"), "encode|done|1");
}

TEST(Migrations, ANewerSchemaIsRefusedAndLeftByteForByte) {
    // In either journal mode: a rollback-journal file would have its header rewritten by a switch to WAL.
    for (const char* mode : {"WAL", "DELETE"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        fs::path file = dir / "meetings.sqlite";
        {
            RawDb newer(file);
            ASSERT_TRUE(newer.exec(fmt::format("PRAGMA journal_mode = {}; CREATE TABLE later (x); PRAGMA user_version = 3;",
                                               mode).c_str()));
        }
        std::string before = slurp(file);
        auto store = open_meetings_db(file);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind, StoreError::Kind::TooNew);
        EXPECT_EQ(store.error().message(), "база новее приложения: схема 3, приложение знает 2. Обновите Korvane.");
        EXPECT_EQ(slurp(file), before);
        EXPECT_FALSE(fs::exists(dir / "meetings.sqlite.before-v2"));
    }
}

TEST(Migrations, FilesThatCannotServeAsTheDatabase) {
    TempDir dir;
    spit(dir / "text.sqlite", "это не база данных, а просто текст, и довольно длинный, чтобы занять заголовок....");
    auto junk = open_meetings_db(dir / "text.sqlite");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().message(), "база: file is not a database");

    spit(dir / "plain", "");
    auto blocked = open_meetings_db(dir / "plain" / "meetings.sqlite");  // its folder would sit under a file
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, StoreError::Kind::File);
    EXPECT_TRUE(blocked.error().message().starts_with("файл базы: ")) << blocked.error().message();
}

TEST(Migrations, AFolderNameThatLooksLikeAUriIsAPlainPath) {
    TempDir dir;
    fs::path was = fs::current_path();
    fs::current_path(dir.path());
    fs::create_directories(dir / "file:x");
    auto store = open_meetings_db("file:x/meetings.sqlite?mode=ro");
    fs::current_path(was);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE(fs::exists(dir / "file:x" / "meetings.sqlite?mode=ro"));
}
