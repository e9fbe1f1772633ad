#pragma once
// The error of every meetings-database operation.
#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"

struct sqlite3;

namespace kv::store {

struct StoreError {
    enum class Kind { Sqlite, File, TooNew };
    Kind kind = Kind::Sqlite;
    std::string text;          // the database library's or the system's text (Sqlite, File)
    std::uint32_t found = 0;   // TooNew: the file's schema version
    std::uint32_t known = 0;   // TooNew: the newest version this build knows

    // The connection's last error text.
    static StoreError sqlite(sqlite3* db);
    static StoreError sqlite(std::string text) { return {Kind::Sqlite, std::move(text), 0, 0}; }
    static StoreError file(const IoError& e) { return {Kind::File, e.message(), 0, 0}; }
    static StoreError too_new(std::uint32_t found, std::uint32_t known) { return {Kind::TooNew, {}, found, known}; }

    // "база: …", "файл базы: …", "база новее приложения: схема 3, приложение знает 2. Обновите Korvane."
    std::string message() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

}  // namespace kv::store
