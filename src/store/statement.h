#pragma once
// A prepared statement with bound parameters: values never become part of the statement's text.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/error.h"

namespace kv::store {

class Statement {
public:
    static StoreResult<Statement> prepare(sqlite3* db, std::string_view sql);
    Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    // Parameters are numbered from 1, as in the statement text (?1, ?2, …).
    StoreResult<void> bind(int index, std::string_view text);
    StoreResult<void> bind(int index, std::int64_t value);
    StoreResult<void> bind_optional(int index, const std::optional<std::string>& text);
    StoreResult<void> bind_optional(int index, const std::optional<std::int64_t>& value);

    // One step: true while a row is there to read, false once the statement is done.
    StoreResult<bool> step();
    // Steps until the statement is done (for statements without rows).
    StoreResult<void> run();

    bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    bool is_integer(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER; }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::optional<std::int64_t> optional_integer(int column) const;

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    StoreResult<void> check(int rc);

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Runs statements without parameters, one after another (a migration's batch, a pragma).
StoreResult<void> exec(sqlite3* db, const char* sql);

// Now in whole Unix seconds; 0 when the clock reads earlier than the epoch.
std::int64_t unix_now();

}  // namespace kv::store
