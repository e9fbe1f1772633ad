#pragma once
// Schema versions of the meetings database and the steps between them.
#include <cstdint>
#include <filesystem>

#include "store/error.h"

namespace kv::store {

inline constexpr std::uint32_t kSchemaVersion = 2;

// Fails with TooNew for a database of a schema newer than this program's, having written nothing: run before
// any statement that could change the file (the journal mode among them).
StoreResult<void> refuse_newer_schema(sqlite3* db);

// Brings the database to the newest version, one transaction per step; a database of an older schema is first
// copied beside itself ("meetings.sqlite.before-v2"), a new one is not. The caller holds the connection's lock.
StoreResult<void> run_migrations(sqlite3* db, const std::filesystem::path& path);

}  // namespace kv::store
