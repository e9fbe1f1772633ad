#pragma once
// A second, plain connection to a test database: builds fixtures and looks at what the store wrote.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kv::testing {

class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file) {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    sqlite3* get() { return db_; }
    bool exec(const std::string& sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        if (err) ADD_FAILURE() << sql << ": " << err;
        sqlite3_free(err);
        return rc == SQLITE_OK;
    }
    // The first column of the first row as text ("NULL" for a null); none when the query fails or has no row.
    std::optional<std::string> one(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::optional<std::string> out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            out = t ? std::string(t) : std::string("NULL");
        }
        sqlite3_finalize(s);
        return out;
    }
    // Every row, columns joined by "|", rows by ";".
    std::string rows(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return fmt::format("<{}>", sqlite3_errmsg(db_));
        while (sqlite3_step(s) == SQLITE_ROW) {
            if (!out.empty()) out += ";";
            for (int c = 0; c < sqlite3_column_count(s); ++c) {
                if (c) out += "|";
                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
                out += t ? t : "NULL";
            }
        }
        sqlite3_finalize(s);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace kv::testing
