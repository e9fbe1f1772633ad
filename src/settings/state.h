#pragma once
// Where the application keeps what it remembers between runs, and the two file operations the settings rest on.
#include <expected>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace kv {

namespace fs = std::filesystem;

// The home folder: USERPROFILE when set (even empty), else HOME when set, else ".".
fs::path home_dir();
// KORVANE_STATE_DIR when set and not empty, else <home>/.korvane. Computed afresh on every call.
fs::path state_dir();
// <state folder>/korvane.json
fs::path config_path();

// Makes this process the one Korvane of the state folder: the lock on korvane.lock inside it, taken before any
// other file there is read or written and held for the life of the process. The folder is created (private)
// when missing. The error's code is EWOULDBLOCK while another process holds the folder.
IoResult<files::LockFile> lock_state_dir(const fs::path& dir);

// Failure of reading or writing a state file; the text is the underlying failure's own.
struct StateFileError {
    std::string text;
    const std::string& message() const { return text; }
};

// Creates the parent folder of a state file; when that folder is the state folder and did not exist yet,
// it is created private (0700): it will hold keys.
IoResult<void> create_parent_dirs(const fs::path& file);

// Reads one JSON record from a file's text: valid UTF-8 throughout, any number of leading byte-order marks skipped,
// exactly one value followed by nothing but white space.
template <class T>
std::expected<T, StateFileError> read_json_text(std::string_view bytes) {
    if (!text::is_valid_utf8(bytes)) return std::unexpected(StateFileError{"stream did not contain valid UTF-8"});
    auto record = json::read_text<T>(text::skip_boms(bytes));
    if (!record) return std::unexpected(StateFileError{record.error().message()});
    return std::move(*record);
}

// The same, read from a file.
template <class T>
std::expected<T, StateFileError> read_json_file(const fs::path& file) {
    auto bytes = files::read(file);
    if (!bytes) return std::unexpected(StateFileError{bytes.error().message()});
    return read_json_text<T>(*bytes);
}

}  // namespace kv
