#include "store/statement.h"
#include "base/local_time.h"

#include <chrono>

namespace kv::store {

StoreError StoreError::sqlite(sqlite3* db) { return sqlite(std::string(sqlite3_errmsg(db))); }

std::string StoreError::message() const {
    switch (kind) {
        case Kind::Sqlite: return fmt::format("база: {}", text);
        case Kind::File: return fmt::format("файл базы: {}", text);
        case Kind::TooNew:
            return fmt::format("база новее приложения: схема {}, приложение знает {}. Обновите Korvane.", found, known);
    }
    return text;
}

StoreResult<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(StoreError::sqlite(db));
    }
    return Statement(db, stmt);
}

StoreResult<void> Statement::check(int rc) {
    if (rc != SQLITE_OK) return std::unexpected(StoreError::sqlite(db_));
    return {};
}

StoreResult<void> Statement::bind(int index, std::string_view text) {
    return check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

StoreResult<void> Statement::bind(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value));
}

StoreResult<void> Statement::bind_optional(int index, const std::optional<std::string>& text) {
    if (!text) return check(sqlite3_bind_null(stmt_, index));
    return bind(index, std::string_view(*text));
}

StoreResult<void> Statement::bind_optional(int index, const std::optional<std::int64_t>& value) {
    if (!value) return check(sqlite3_bind_null(stmt_, index));
    return bind(index, *value);
}

StoreResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(StoreError::sqlite(db_));
}

StoreResult<void> Statement::run() {
    while (KV_TRY(step())) {
    }
    return {};
}

std::string Statement::text(int column) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
    if (is_null(column)) return std::nullopt;
    return integer(column);
}

StoreResult<void> exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(StoreError::sqlite(db));
    return {};
}

std::int64_t unix_now() { return static_cast<std::int64_t>(kv::unix_now_clamped()); }

}  // namespace kv::store
