#include "settings/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace kv {

namespace {

constexpr std::array<std::string_view, 16> kExecutableExtensions = {
    "exe", "dll", "ps1", "bat", "cmd", "com", "scr", "lnk", "msi", "vbs", "jse", "wsf", "reg", "app", "js", "sh"};

// How many unique grave names a delete tries before it gives up.
constexpr int kGraveAttempts = 1000;

using files::Fd;
// Every operation below opens beneath the root, so what was checked by name cannot be exchanged for something
// outside between the check and the act.
using files::open_beneath;

// A path the system would cut short at an embedded NUL names something other than what was checked.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

std::optional<fs::path> real_path(const fs::path& p) {
    if (p.empty() || has_nul(p)) return std::nullopt;
    char* real = ::realpath(p.c_str(), nullptr);
    if (!real) return std::nullopt;
    fs::path out(real);
    std::free(real);
    return out;
}

// Component by component, so "/w/root2" is not under "/w/root".
bool is_under(const fs::path& p, const fs::path& base) {
    auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end(),
                                [](const fs::path& x, const fs::path& y) { return x.native() == y.native(); });
    return b == base.end();
}

bool has_trash_component(const fs::path& p) {
    return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c.native() == kTrashName; });
}

std::uint64_t now_unix_secs() { return now_unix_ms() / 1000; }

IoError not_regular() { return IoError::custom("это не обычный файл"); }

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The workspace root as a descriptor, plus its canonical path that every checked path lies under.
struct Root {
    Fd fd{-1};
    fs::path real;
};

std::optional<Root> open_root(const fs::path& root) {
    auto real = real_path(root);
    if (!real) return std::nullopt;
    Root r;
    r.fd.fd = ::open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (r.fd.fd < 0) return std::nullopt;
    r.real = std::move(*real);
    return r;
}

// The part of a checked path below the canonical root ("" for the root itself).
fs::path below_root(const fs::path& resolved, const fs::path& croot) {
    auto it = resolved.begin();
    std::advance(it, std::distance(croot.begin(), croot.end()));
    fs::path rel;
    for (; it != resolved.end(); ++it)
        if (!it->empty()) rel /= *it;
    return rel;
}

// The error of a failed descriptor step: leaving the root is the refusal it always was.
FsError step_error(int err, const fs::path& shown) {
    if (err == EXDEV) return FsError::outside(shown);
    return FsError::io(IoError::from_errno(err));
}

// Creates the folders of `rel` one below the other, each inside the one before.
std::optional<int> make_dirs_beneath(int root, const fs::path& rel) {
    fs::path done;
    for (const auto& part : rel) {
        if (part.empty() || part == ".") continue;
        Fd parent(open_beneath(root, done, O_PATH | O_DIRECTORY));
        if (parent.fd < 0) return errno;
        if (::mkdirat(parent.fd, part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
        done /= part;
    }
    return std::nullopt;
}

// Creates or replaces the file's content without following a final link, and never blocks on a FIFO or a
// device that happens to sit in the workspace.
FsResult<void> write_regular_file(int root, const fs::path& rel, const fs::path& shown, std::string_view bytes) {
    Fd f(open_beneath(root, rel, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (f.fd < 0) return std::unexpected(step_error(errno, shown));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(FsError::io(IoError::last()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(FsError::io(not_regular()));
    int flags = ::fcntl(f.fd, F_GETFL);
    if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
    if (::ftruncate(f.fd, 0) != 0 || !write_all(f.fd, bytes)) return std::unexpected(FsError::io(IoError::last()));
    if (::close(std::exchange(f.fd, -1)) != 0) return std::unexpected(FsError::io(IoError::last()));
    return {};
}

// The extension of a final name: the text after its last "."; none when there is no "." or the only one is
// the first character.
std::optional<std::string_view> extension_of(std::string_view name) {
    if (name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool is_executable_extension(std::string_view ext) {
    if (ext.size() < 2 || ext.size() > 3 || !text::is_valid_utf8(ext)) return false;
    const std::string lower = text::ascii_lower(ext);
    return std::find(kExecutableExtensions.begin(), kExecutableExtensions.end(), lower) !=
           kExecutableExtensions.end();
}

// Moves an entry between two folders given by descriptor, never replacing what is at the destination when
// `no_replace`. Filesystems without RENAME_NOREPLACE get a check and a plain rename.
int move_entry(int from_dir, const char* from, int to_dir, const char* to, bool no_replace) {
    if (!no_replace) return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    struct stat st {};
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
    return errno;
}

// A path naming an entry itself: its folder resolved, its final name not followed, so a link stands for
// itself. A final "..", or a path with no folder, names a folder and is resolved whole.
std::optional<fs::path> entry_path(const fs::path& p) {
    if (p.empty() || has_nul(p)) return std::nullopt;
    std::vector<fs::path> parts(p.begin(), p.end());
    while (parts.size() > 1 && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
    if (parts.size() < 2 || parts.back() == "..") return real_path(p);
    fs::path parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
    auto cparent = real_path(parent);
    if (!cparent) return std::nullopt;
    return *cparent / parts.back();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

FsError FsError::outside(const fs::path& shown) { return {Kind::Outside, display_path(shown), 0, 0}; }

std::string FsError::message() const {
    switch (kind) {
        case Kind::Outside: return fmt::format("путь ведёт за пределы песочницы: {}", text);
        case Kind::ReadOnly: return "на этом уровне прав запись запрещена";
        case Kind::ProjectOnly: return "писать можно только в свою папку проекта";
        case Kind::Executable: return fmt::format("исполняемые файлы записывать нельзя: {}", text);
        case Kind::Quota: return fmt::format("превышена квота: {} ГБ из {}", first, second);
        case Kind::TooLarge: return fmt::format("файл больше разрешённого: {} МБ", first);
        case Kind::TooLargeToShow:
            return fmt::format("файл слишком велик, чтобы показывать его целиком: можно до {} МБ", first);
        case Kind::Io: return fmt::format("файловая система: {}", text);
    }
    return text;
}

json::Json Act::to_json() const {
    json::Json o = json::Json::object();
    o["what"] = what;
    o["path"] = path;
    o["size"] = size;
    o["at"] = at;
    o["refused"] = refused ? json::Json(*refused) : json::Json(nullptr);
    return o;
}

json::Result<Act> Act::decode(const json::Value& v) {
    Act a;
    json::Fields f(v, "struct Act");
    f.required("what", a.what).required("path", a.path).optional("size", a.size).required("at", a.at);
    f.optional("refused", a.refused);
    if (auto r = f.finish(); !r) return std::unexpected(r.error());
    return a;
}

json::Json DirEntry::to_json() const {
    json::Json o = json::Json::object();
    o["name"] = name;
    o["is_dir"] = is_dir;
    o["size"] = size;
    return o;
}

std::uint64_t now_unix_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string display_path(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// ---------------------------------------------------------------------------------------------------------
// Resolution

namespace {

// `follow_final` false: a final link is the entry itself (what a delete moves), not where it points.
FsResult<fs::path> resolve_in(const fs::path& root, const fs::path& path, bool follow_final) {
    const fs::path candidate = path.is_absolute() ? path : root / path;
    if (has_nul(candidate)) return std::unexpected(FsError::outside(candidate));

    fs::path resolved;
    bool existed = false;
    if (auto c = follow_final ? real_path(candidate) : std::optional<fs::path>{}) {
        resolved = std::move(*c);
        existed = true;
    } else {
        // Only the final component may be missing. Trailing "/" and "." name the component before them.
        std::vector<fs::path> parts(candidate.begin(), candidate.end());
        while (parts.size() > 1 && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
        if (parts.size() < 2 || parts.back() == "..") {
            std::optional<fs::path> whole;
            if (!follow_final) whole = real_path(candidate);
            if (!whole) return std::unexpected(FsError::outside(candidate));
            resolved = std::move(*whole);
            existed = true;
        } else {
            fs::path parent;
            for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
            auto cparent = real_path(parent);
            if (!cparent) return std::unexpected(FsError::outside(candidate));
            resolved = *cparent / parts.back();
            existed = !follow_final;
        }
    }

    auto croot = real_path(root);
    if (!croot) return std::unexpected(FsError::outside(root));
    if (!is_under(resolved, *croot) || has_trash_component(resolved))
        return std::unexpected(FsError::outside(resolved));

    // A final link that does not resolve (dangling, or a loop) would be written through to wherever it points.
    if (!existed) {
        struct stat st {};
        if (::lstat(resolved.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(FsError::outside(resolved));
    }
    return resolved;
}

FsResult<fs::path> check_for_write(const Sandbox& sb, const fs::path& path, bool follow_final) {
    fs::path resolved = KV_TRY(resolve_in(sb.root, path, follow_final));
    if (sb.level == Level::read_only) return std::unexpected(FsError::read_only());
    if (sb.level == Level::project) {
        if (!sb.project) return std::unexpected(FsError::project_only());
        auto cproject = real_path(*sb.project);
        if (!cproject || !is_under(resolved, *cproject)) return std::unexpected(FsError::project_only());
    }
    const std::string name = resolved.filename().native();
    if (auto ext = extension_of(name); ext && is_executable_extension(*ext))
        return std::unexpected(FsError::executable(std::string(*ext)));
    return resolved;
}

// The root's descriptor for an act on a path just checked; a root that went away meanwhile is outside too.
FsResult<Root> root_for(const Sandbox& sb, const fs::path& resolved) {
    auto root = open_root(sb.root);
    if (!root || !is_under(resolved, root->real)) return std::unexpected(FsError::outside(resolved));
    return std::move(*root);
}

}  // namespace

FsResult<fs::path> resolve_workspace_path(const fs::path& root, const fs::path& path) {
    return resolve_in(root, path, true);
}

FsResult<fs::path> resolve_for_write(const Sandbox& sb, const fs::path& path) { return check_for_write(sb, path, true); }

// ---------------------------------------------------------------------------------------------------------
// Operations

FsResult<std::vector<DirEntry>> sandbox_list(const Sandbox& sb, const fs::path& dir) {
    fs::path resolved = KV_TRY(resolve_workspace_path(sb.root, dir));
    Root root = KV_TRY(root_for(sb, resolved));
    int fd = open_beneath(root.fd.fd, below_root(resolved, root.real), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(step_error(errno, resolved));
    DIR* d = ::fdopendir(fd);
    if (!d) {
        IoError err = IoError::last();
        ::close(fd);
        return std::unexpected(FsError::io(err));
    }
    std::vector<DirEntry> out;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || name == kTrashName) continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        bool is_dir = S_ISDIR(st.st_mode);
        out.push_back(DirEntry{text::from_utf8_lossy(name), is_dir,
                               is_dir ? 0 : static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(d);
    std::stable_sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.name < b.name;
    });
    return out;
}

FsResult<fs::path> sandbox_write(const Sandbox& sb, const fs::path& path, std::string_view bytes) {
    fs::path target = KV_TRY(resolve_for_write(sb, path));
    std::uint64_t mb = bytes.size() / kMiB;
    if (mb > sb.max_file_mb) return std::unexpected(FsError::too_large(mb));
    if (sb.quota_gb != 0) {
        std::uint64_t used = workspace_usage_gb(sb);
        if (used >= sb.quota_gb) return std::unexpected(FsError::quota(used, sb.quota_gb));
    }
    Root root = KV_TRY(root_for(sb, target));
    const fs::path rel = below_root(target, root.real);
    if (auto err = make_dirs_beneath(root.fd.fd, rel.parent_path()))
        return std::unexpected(step_error(*err, target.parent_path()));
    KV_TRY_VOID(write_regular_file(root.fd.fd, rel, target, bytes));
    sandbox_record(sb, "write", target, bytes.size());
    return target;
}

FsResult<fs::path> sandbox_delete(const Sandbox& sb, const fs::path& path) {
    // The entry itself: a link goes into the trash as a link, wherever it points.
    fs::path target = KV_TRY(check_for_write(sb, path, false));
    Root root = KV_TRY(root_for(sb, target));
    const fs::path rel = below_root(target, root.real);
    if (rel.empty()) return std::unexpected(FsError::io(IoError::from_errno(EBUSY)));
    const fs::path trash = sb.root / kTrashName;
    if (::mkdirat(root.fd.fd, kTrashName.data(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(FsError::io(IoError::last()));
    Fd trash_fd(open_beneath(root.fd.fd, fs::path(kTrashName), O_PATH | O_DIRECTORY | O_NOFOLLOW));
    if (trash_fd.fd < 0) return std::unexpected(step_error(errno, trash));
    Fd from(open_beneath(root.fd.fd, rel.parent_path(), O_PATH | O_DIRECTORY));
    if (from.fd < 0) return std::unexpected(step_error(errno, target.parent_path()));

    const std::uint64_t secs = now_unix_secs();
    const std::string entry = rel.filename().native();
    std::string name = text::from_utf8_lossy(entry);
    // Two entries of one name trashed in the same second must both stay: the second grave gets a counter.
    std::string grave_name = fmt::format("{}-{}", secs, name);
    int err = move_entry(from.fd, entry.c_str(), trash_fd.fd, grave_name.c_str(), true);
    for (int n = 2; err == EEXIST && n <= kGraveAttempts; ++n) {
        grave_name = fmt::format("{}.{}-{}", secs, n, name);
        err = move_entry(from.fd, entry.c_str(), trash_fd.fd, grave_name.c_str(), true);
    }
    if (err != 0) return std::unexpected(FsError::io(IoError::from_errno(err)));
    sandbox_record(sb, "delete", target, 0);
    return trash / grave_name;
}

FsResult<fs::path> sandbox_restore(const Sandbox& sb, const fs::path& grave, const fs::path& to) {
    auto ctrash = real_path(sb.root / kTrashName);
    auto cgrave = entry_path(grave);
    struct stat st {};
    // A grave is an entry inside the trash: neither the trash itself nor the journal that records the acts.
    // A grave that is a link is taken back as the link.
    if (!ctrash || !cgrave || ::lstat(cgrave->c_str(), &st) != 0 || !is_under(*cgrave, *ctrash) ||
        *cgrave == *ctrash || *cgrave == *ctrash / kJournalName)
        return std::unexpected(FsError::outside(grave));
    fs::path dest = KV_TRY(resolve_for_write(sb, to));
    Root root = KV_TRY(root_for(sb, dest));
    if (!is_under(*cgrave, root.real)) return std::unexpected(FsError::outside(grave));
    const fs::path grave_rel = below_root(*cgrave, root.real), dest_rel = below_root(dest, root.real);
    if (dest_rel.empty()) return std::unexpected(FsError::io(IoError::from_errno(EBUSY)));
    if (auto err = make_dirs_beneath(root.fd.fd, dest_rel.parent_path()))
        return std::unexpected(step_error(*err, dest.parent_path()));
    Fd from(open_beneath(root.fd.fd, grave_rel.parent_path(), O_PATH | O_DIRECTORY));
    if (from.fd < 0) return std::unexpected(step_error(errno, grave));
    Fd into(open_beneath(root.fd.fd, dest_rel.parent_path(), O_PATH | O_DIRECTORY));
    if (into.fd < 0) return std::unexpected(step_error(errno, dest.parent_path()));
    if (int err = move_entry(from.fd, grave_rel.filename().c_str(), into.fd, dest_rel.filename().c_str(), false))
        return std::unexpected(FsError::io(IoError::from_errno(err)));
    sandbox_record(sb, "restore", dest, 0);
    return dest;
}

FsResult<std::string> sandbox_read(const Sandbox& sb, const fs::path& path, std::uint64_t show_limit) {
    fs::path file = KV_TRY(resolve_workspace_path(sb.root, path));
    Root root = KV_TRY(root_for(sb, file));
    // Non-blocking open: a FIFO in the workspace must not hang the command.
    Fd f(open_beneath(root.fd.fd, below_root(file, root.real), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (f.fd < 0) return std::unexpected(step_error(errno, file));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(FsError::io(IoError::last()));
    if (S_ISDIR(st.st_mode)) return std::unexpected(FsError::io(IoError::from_errno(EISDIR)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(FsError::io(not_regular()));
    // The same limit as a write: nothing larger is taken into memory.
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size / kMiB > sb.max_file_mb) return std::unexpected(FsError::too_large(size / kMiB));
    auto too_large_to_show = [&](std::uint64_t bytes) { return show_limit != 0 && bytes > show_limit; };
    if (too_large_to_show(size)) return std::unexpected(FsError::too_large_to_show(show_limit / kMiB));

    std::string out;
    out.reserve(size);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(FsError::io(IoError::last()));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (out.size() / kMiB > sb.max_file_mb) return std::unexpected(FsError::too_large(out.size() / kMiB));
        if (too_large_to_show(out.size())) return std::unexpected(FsError::too_large_to_show(show_limit / kMiB));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Usage

std::uint64_t workspace_usage_gb(const Sandbox& sb) { return folder_bytes(sb.root) / kGiB; }

std::uint64_t folder_bytes(const fs::path& dir) {
    std::uint64_t total = 0;
    std::vector<fs::path> pending{dir};
    while (!pending.empty()) {
        fs::path current = std::move(pending.back());
        pending.pop_back();
        if (has_nul(current)) continue;
        DIR* d = ::opendir(current.c_str());
        if (!d) continue;
        const int fd = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) pending.push_back(current / name);
            else total += static_cast<std::uint64_t>(st.st_size);
        }
        ::closedir(d);
    }
    return total;
}

// ---------------------------------------------------------------------------------------------------------
// Journal

std::string relative_path(const fs::path& root, const fs::path& resolved) {
    auto it = resolved.begin();
    if (auto croot = real_path(root); croot && is_under(resolved, *croot))
        std::advance(it, std::distance(croot->begin(), croot->end()));
    std::string out;
    bool first = true;
    for (; it != resolved.end(); ++it) {
        const std::string& part = it->native();
        if (part.empty() || part == "/") continue;
        if (!first) out += '/';
        out += text::from_utf8_lossy(part);
        first = false;
    }
    return out;
}

void sandbox_record(const Sandbox& sb, std::string_view what, const fs::path& path, std::uint64_t size,
                    std::optional<std::string> refused) {
    append_act(sb.root, Act{std::string(what), relative_path(sb.root, path), size, now_unix_secs(),
                            std::move(refused)});
}

void journal_append(const Sandbox& sb, std::string_view what, std::string_view path, std::string_view refused) {
    append_act(sb.root, Act{std::string(what), std::string(path), 0, now_unix_secs(), std::string(refused)});
}

void append_act(const fs::path& root, const Act& act) {
    if (root.empty() || has_nul(root)) return;
    Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return;
    // The trash folder holds the journal; make it so the first act is recorded too, but never create the
    // workspace itself (one level only).
    if (::mkdirat(dir.fd, kTrashName.data(), 0755) != 0 && errno != EEXIST) return;
    auto line = json::to_compact(act.to_json());
    if (!line) return;
    line->push_back('\n');
    Fd f(open_beneath(dir.fd, fs::path(kTrashName) / kJournalName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644));
    if (f.fd < 0) return;
    // One write per line, so concurrent appends never interleave inside a line.
    write_all(f.fd, *line);
}

std::vector<Act> sandbox_feed(const fs::path& root, std::size_t limit) {
    auto bytes = files::read(root / kTrashName / kJournalName);
    if (!bytes || !text::is_valid_utf8(*bytes)) return {};
    std::vector<std::string_view> lines;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::vector<Act> out;
    const std::size_t from = lines.size() > limit ? lines.size() - limit : 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (auto act = json::read_text<Act>(lines[i])) out.push_back(std::move(*act));
    }
    return out;
}

}  // namespace kv
