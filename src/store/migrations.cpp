#include "store/migrations.h"

#include <system_error>

#include "base/log.h"
#include "store/statement.h"

namespace kv::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "korvane_store::migrations";

// Migration N brings the database to version N.
constexpr const char* kMigrations[kSchemaVersion] = {
    R"(CREATE TABLE meetings (
    id TEXT PRIMARY KEY,
    started_at INTEGER NOT NULL,
    finished_at INTEGER,
    trigger TEXT NOT NULL,
    state TEXT NOT NULL,
    directory TEXT NOT NULL,
    sample_rate INTEGER NOT NULL,
    note TEXT
);
CREATE INDEX meetings_started_at ON meetings (started_at DESC);
CREATE TABLE artifacts (
    meeting_id TEXT NOT NULL REFERENCES meetings (id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    path TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (meeting_id, kind)
);
CREATE TABLE processing (
    meeting_id TEXT NOT NULL REFERENCES meetings (id) ON DELETE CASCADE,
    stage TEXT NOT NULL,
    state TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (meeting_id, stage)
);)",
    "ALTER TABLE meetings ADD COLUMN title TEXT;",
};

StoreResult<std::uint32_t> read_version(sqlite3* db) {
    Statement s = KV_TRY(Statement::prepare(db, "PRAGMA user_version"));
    if (!KV_TRY(s.step())) return std::unexpected(StoreError::sqlite("user_version не прочитан"));
    std::int64_t v = s.integer(0);
    if (v < 0 || v > UINT32_MAX) return std::unexpected(StoreError::sqlite(fmt::format("user_version вне диапазона: {}", v)));
    return static_cast<std::uint32_t>(v);
}

void rollback_if_open(sqlite3* db) {
    if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
}

// The copy holds what the write-ahead log holds too: the log is written into the main file first.
StoreResult<void> copy_before_upgrade(sqlite3* db, const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return {};  // the file cannot be seen: no copy, the upgrade goes on
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(StoreError::sqlite(db));
    fs::path copy = path;
    copy.replace_extension(fmt::format("sqlite.before-v{}", kSchemaVersion));
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(StoreError::file(IoError::from_errno(ec.value())));
    return {};
}

StoreResult<void> apply(sqlite3* db, std::uint32_t version) {
    KV_TRY_VOID(exec(db, "BEGIN DEFERRED"));
    auto body = [&]() -> StoreResult<void> {
        KV_TRY_VOID(exec(db, kMigrations[version - 1]));
        return exec(db, fmt::format("PRAGMA user_version = {}", version).c_str());
    }();
    if (!body) {
        rollback_if_open(db);
        return body;
    }
    if (auto commit = exec(db, "COMMIT"); !commit) {
        rollback_if_open(db);
        return commit;
    }
    log::info(kTarget, fmt::format("схема базы обновлена до версии {}", version));
    return {};
}

}  // namespace

StoreResult<void> refuse_newer_schema(sqlite3* db) {
    std::uint32_t version = KV_TRY(read_version(db));
    if (version > kSchemaVersion) return std::unexpected(StoreError::too_new(version, kSchemaVersion));
    return {};
}

StoreResult<void> run_migrations(sqlite3* db, const fs::path& path) {
    std::uint32_t version = KV_TRY(read_version(db));
    if (version > kSchemaVersion) return std::unexpected(StoreError::too_new(version, kSchemaVersion));
    if (version == kSchemaVersion) return {};
    if (version > 0) KV_TRY_VOID(copy_before_upgrade(db, path));
    for (std::uint32_t n = version + 1; n <= kSchemaVersion; ++n) KV_TRY_VOID(apply(db, n));
    return {};
}

}  // namespace kv::store
