#pragma once
// The agent's file sandbox: every file operation of the agent and of the agent-files screen is confined to the
// workspace folder. Paths are resolved for real (links followed by the file system) and must stay under the
// root; the trash folder ".trash" can never be named; writes are gated by the rights level, by executable file
// types, by a per-file size limit and by a quota. Deleting moves into the trash, and every completed or refused
// act is journaled in ".trash/.журнал.jsonl".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "settings/config.h"

namespace kv {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kGiB = 1'073'741'824;
inline constexpr std::uint64_t kMiB = 1'048'576;
inline constexpr std::string_view kTrashName = ".trash";
inline constexpr std::string_view kProjectName = "проект";
inline constexpr std::string_view kJournalName = ".журнал.jsonl";

// The sandbox of one file command: a snapshot of the settings, owned by that command.
struct Sandbox {
    fs::path root;                  // `workspace` as configured, not canonicalized
    std::optional<fs::path> project;
    std::uint64_t quota_gb = 0;     // 0: no quota
    std::uint64_t max_file_mb = 512;
    Level level = Level::project;
};

// The error of every sandbox operation; message() is the text a file command answers.
struct FsError {
    enum class Kind { Outside, ReadOnly, ProjectOnly, Executable, Quota, TooLarge, TooLargeToShow, Io };
    Kind kind = Kind::Io;
    std::string text;            // Outside: the path shown; Executable: the extension as written; Io: the error
    std::uint64_t first = 0;     // Quota: GiB in use; TooLarge: the size in MiB; TooLargeToShow: the limit in MiB
    std::uint64_t second = 0;    // Quota: the quota in GiB

    static FsError outside(const fs::path& shown);
    static FsError read_only() { return {Kind::ReadOnly, {}, 0, 0}; }
    static FsError project_only() { return {Kind::ProjectOnly, {}, 0, 0}; }
    static FsError executable(std::string ext) { return {Kind::Executable, std::move(ext), 0, 0}; }
    static FsError quota(std::uint64_t used, std::uint64_t quota) { return {Kind::Quota, {}, used, quota}; }
    static FsError too_large(std::uint64_t mb) { return {Kind::TooLarge, {}, mb, 0}; }
    static FsError too_large_to_show(std::uint64_t limit_mb) { return {Kind::TooLargeToShow, {}, limit_mb, 0}; }
    static FsError io(const IoError& e) { return {Kind::Io, e.message(), 0, 0}; }

    std::string message() const;
};

template <class T>
using FsResult = std::expected<T, FsError>;

// One journal line.
struct Act {
    std::string what;     // "write", "delete" or "restore"
    std::string path;     // root-relative "/"-joined for a completed act; as the caller wrote it for a refusal
    std::uint64_t size = 0;
    std::uint64_t at = 0;  // Unix seconds
    std::optional<std::string> refused;

    bool operator==(const Act&) const = default;
    json::Json to_json() const;
    static json::Result<Act> decode(const json::Value& v);
};

struct DirEntry {
    std::string name;
    bool is_dir = false;
    std::uint64_t size = 0;

    bool operator==(const DirEntry&) const = default;
    json::Json to_json() const;
};

// Milliseconds since 1970-01-01 UTC; 0 before 1970.
std::uint64_t now_unix_ms();

// The path as the interface shows it (invalid UTF-8 replaced).
std::string display_path(const fs::path& p);

// A path of the caller resolved against the root: canonical, under the canonical root, with no ".trash"
// component. At most the final component may be missing; a final component that is a symbolic link which does
// not resolve is refused, since writing to it would write wherever it points.
FsResult<fs::path> resolve_workspace_path(const fs::path& root, const fs::path& path);
// The resolution plus the level, project folder and executable-type checks of every write, delete and restore.
FsResult<fs::path> resolve_for_write(const Sandbox& sb, const fs::path& path);

// Lists a folder: folders first, then files, each by name in byte order; ".trash" never shows.
FsResult<std::vector<DirEntry>> sandbox_list(const Sandbox& sb, const fs::path& dir);
// Creates or replaces a file with the bytes; returns its resolved path.
FsResult<fs::path> sandbox_write(const Sandbox& sb, const fs::path& path, std::string_view bytes);
// Moves a file or folder into the trash; returns the grave's full path, built on the root as configured.
FsResult<fs::path> sandbox_delete(const Sandbox& sb, const fs::path& path);
// Moves a grave back to a writable destination; returns the resolved destination.
FsResult<fs::path> sandbox_restore(const Sandbox& sb, const fs::path& grave, const fs::path& to);
// Reads a whole text-or-binary file of the sandbox, refusing anything above the per-file limit before reading,
// and, with `show_limit` (bytes, 0: none), anything above that: a file larger than a page can hold.
FsResult<std::string> sandbox_read(const Sandbox& sb, const fs::path& path, std::uint64_t show_limit = 0);

// Whole GiB under the root, trash included.
std::uint64_t workspace_usage_gb(const Sandbox& sb);
// Apparent bytes of everything in a folder; links are counted as themselves, never followed.
std::uint64_t folder_bytes(const fs::path& dir);

// The resolved path relative to the root, components joined by "/"; the whole path when it is not under it.
std::string relative_path(const fs::path& root, const fs::path& resolved);

// Journals a completed act (path made root-relative).
void sandbox_record(const Sandbox& sb, std::string_view what, const fs::path& path, std::uint64_t size,
                    std::optional<std::string> refused = std::nullopt);
// Journals a refusal (path exactly as the caller wrote it).
void journal_append(const Sandbox& sb, std::string_view what, std::string_view path, std::string_view refused);
// Appends one line to the journal, creating the trash folder when the root exists but the trash does not.
void append_act(const fs::path& root, const Act& act);
// The last `limit` journal lines as acts, oldest first; unreadable lines are dropped but count.
std::vector<Act> sandbox_feed(const fs::path& root, std::size_t limit);

}  // namespace kv
