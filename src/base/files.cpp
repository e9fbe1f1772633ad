#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <cstdio>
#include <random>

namespace kv::files {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // a descriptor that takes nothing would hold the loop for ever
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

IoResult<std::string> read(const fs::path& file) {
    Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(IoError::last());
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

IoResult<std::string> read(const fs::path& file, std::uint64_t limit) {
    Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return std::unexpected(IoError::last());
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(IoError::last());
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
    if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(IoError::from_errno(EFBIG));
    return read_open(f.fd, limit, static_cast<std::uint64_t>(st.st_size));
}

IoResult<std::string> read_open(int fd, std::uint64_t limit, std::uint64_t expected) {
    std::string out;
    out.reserve(static_cast<std::size_t>(std::min(expected, limit)));
    char buf[65536];
    for (;;) {
        // One byte past the limit tells a file that grew.
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit + 1 - out.size()));
        ssize_t n = ::read(fd, buf, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) return std::unexpected(IoError::from_errno(EFBIG));
    }
    return out;
}

int open_beneath(int dir, const fs::path& rel, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* name = rel.empty() ? "." : rel.c_str();
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // EAGAIN: a rename elsewhere raced the lookup; the kernel asks to try again.
        if (errno == EINTR || (errno == EAGAIN && attempt < 100)) continue;
        return -1;
    }
}

IoResult<void> create_dirs(const fs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    // Something that is not a folder in the way is a failure, not "already there".
    if (!fs::is_directory(dir, ec)) return std::unexpected(IoError::from_errno(EEXIST));
    return {};
}

IoResult<void> create_private_dir(const fs::path& dir, mode_t mode) {
    KV_TRY_VOID(create_dirs(dir));
    if (::chmod(dir.c_str(), mode) != 0) return std::unexpected(IoError::last());
    return {};
}

IoResult<void> write_in_place(const fs::path& file, std::string_view bytes, mode_t mode) {
    Fd f{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (f.fd < 0) return std::unexpected(IoError::last());
    // An existing file keeps its old mode through O_CREAT; a private file must not stay readable.
    if ((mode & 0077) == 0 && ::fchmod(f.fd, mode) != 0) return std::unexpected(IoError::last());
    if (!write_all(f.fd, bytes)) return std::unexpected(IoError::last());
    return {};
}

// Writes, flushes and renames the temporary file over the target; `exclusive` is the random-name form, which
// creates its file afresh and removes it when anything fails.
static IoResult<void> replace_through(const fs::path& file, const fs::path& tmp, std::string_view bytes, mode_t mode,
                                      bool exclusive, bool durable = true) {
    auto fail = [&] {
        IoError err = IoError::last();
        if (exclusive) ::unlink(tmp.c_str());
        return std::unexpected(err);
    };
    {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
        Fd f{::open(tmp.c_str(), flags, mode)};
        if (f.fd < 0) return std::unexpected(IoError::last());
        if (::fchmod(f.fd, mode) != 0 || !write_all(f.fd, bytes) || (durable && ::fsync(f.fd) != 0)) return fail();
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) return fail();
    if (!durable) return {};
    // Make the rename itself durable.
    fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
    Fd d{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0) ::fsync(d.fd);
    return {};
}

namespace {

fs::path unique_sibling(const fs::path& file) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path tmp = file;
    tmp += fmt::format(".tmp-{}-{:x}", ::getpid(), rng());
    return tmp;
}

}  // namespace

IoResult<void> write_atomic(const fs::path& file, std::string_view bytes, mode_t mode) {
    return replace_through(file, unique_sibling(file), bytes, mode, true);
}

IoResult<void> write_replace(const fs::path& file, std::string_view bytes, mode_t mode) {
    return replace_through(file, unique_sibling(file), bytes, mode, true, false);
}

IoResult<void> write_atomic(const fs::path& file, const fs::path& tmp, std::string_view bytes, mode_t mode) {
    return replace_through(file, tmp, bytes, mode, false);
}

IoResult<void> copy_aside(const fs::path& file, std::string_view suffix) {
    fs::path aside = file;
    aside += std::string(suffix);
    std::error_code ec;
    if (!fs::exists(file, ec)) return {};
    auto bytes = read(file);
    if (!bytes) {
        // The content cannot be read at all: keep the file itself by renaming it aside.
        if (::rename(file.c_str(), aside.c_str()) != 0) return std::unexpected(IoError::last());
        return {};
    }
    struct stat st {};
    mode_t mode = (::stat(file.c_str(), &st) == 0) ? (st.st_mode & 07777) : 0600;
    return write_atomic(aside, *bytes, mode);
}

FileStamp file_stamp(const struct stat& st) {
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<FileStamp> file_stamp(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return file_stamp(st);
}

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

IoResult<void> sync(const fs::path& file_or_dir) {
    Fd f{::open(file_or_dir.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::unexpected(IoError::last());
    if (::fsync(f.fd) != 0) return std::unexpected(IoError::last());
    return {};
}

IoResult<void> rename_durably(const fs::path& from, const fs::path& to) {
    KV_TRY_VOID(sync(from));
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last());
    return sync(to.has_parent_path() ? to.parent_path() : fs::path("."));
}

IoResult<fs::path> move_aside(const std::vector<fs::path>& items, const fs::path& old_dir, std::string_view stamp) {
    fs::path dest = old_dir / fs::path(std::string(stamp));
    if (items.empty()) return dest;
    auto taken = [&](const fs::path& d) {
        return std::any_of(items.begin(), items.end(), [&](const fs::path& p) { return exists_no_follow(d / p.filename()); });
    };
    // Two moves in one stamp must not share a folder: on Linux a rename silently replaces what is there.
    for (int n = 2; taken(dest); ++n) dest = old_dir / fs::path(std::string(stamp) + "-" + std::to_string(n));
    KV_TRY_VOID(create_dirs(dest));
    for (const fs::path& p : items) {
        fs::path to = dest / p.filename();
        int r = ::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        // A file system without the flag: the folder was chosen free of these names above.
        if (r != 0 && errno == EINVAL) r = ::rename(p.c_str(), to.c_str());
        if (r != 0) return std::unexpected(IoError::last());
    }
    return dest;
}

namespace {

// Depth enough for any folder of ours; a deeper tree is refused rather than holding a descriptor per level.
constexpr int kRemoveDepth = 32;

// Empties and removes the folder `name` of the open folder `parent`, opened without following a link; with an
// owner, a folder of anyone else is left. Entries inside are looked at without following links either.
IoResult<void> remove_tree_at(int parent, const char* name, std::optional<uid_t> owner, int depth) {
    if (depth > kRemoveDepth) return std::unexpected(IoError::from_errno(ELOOP));
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // O_NOFOLLOW meets a link as ELOOP: the link is not a folder to empty.
        if (errno == ELOOP) return std::unexpected(IoError::from_errno(ENOTDIR));
        return std::unexpected(IoError::last());
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        IoError err = IoError::last();
        ::close(fd);
        return std::unexpected(err);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
    if (owner) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
        if (st.st_uid != *owner) return std::unexpected(IoError::from_errno(EPERM));
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0) return std::unexpected(IoError::last());
    for (const std::string& n : names) {
        struct stat st {};
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(IoError::last());
        }
        if (S_ISDIR(st.st_mode)) {
            KV_TRY_VOID(remove_tree_at(fd, n.c_str(), std::nullopt, depth + 1));
        } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(IoError::last());
        }
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(IoError::last());
    return {};
}

// The folder holding `p` and the name `p` has in it, trailing separators dropped.
std::pair<fs::path, fs::path> parent_and_name(fs::path p) {
    while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    fs::path parent = p.parent_path();
    return {parent.empty() ? fs::path(".") : parent, p.filename()};
}

// "<prefix><digits>" or "<prefix><digits>-XXXXXX" (mkdtemp's six letters and digits): the pid, else none.
std::optional<pid_t> process_dir_pid(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9) return std::nullopt;
    std::string_view rest = name.substr(digits);
    if (!rest.empty()) {
        if (rest.size() != 7 || rest[0] != '-') return std::nullopt;
        for (char c : rest.substr(1))
            if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    }
    pid_t pid = 0;
    for (char c : name.substr(0, digits)) pid = pid * 10 + (c - '0');
    if (pid <= 0) return std::nullopt;
    return pid;
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

IoResult<void> remove_tree(const fs::path& dir) {
    auto [parent, name] = parent_and_name(dir);
    Fd p{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (p.fd < 0) return errno == ENOENT ? IoResult<void>{} : std::unexpected(IoError::last());
    auto removed = remove_tree_at(p.fd, name.c_str(), std::nullopt, 0);
    if (!removed && removed.error().code == ENOENT) return {};
    return removed;
}

bool fit_process_dir_parent(const fs::path& dir) {
    struct stat st {};
    if (dir.empty() || !dir.is_absolute() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

IoResult<fs::path> process_dir_parent() {
    std::vector<fs::path> candidates;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) candidates.emplace_back(runtime);
    std::error_code ec;
    if (fs::path tmp = fs::temp_directory_path(ec); !ec) candidates.push_back(tmp);
    candidates.emplace_back("/tmp");
    for (const fs::path& dir : candidates)
        if (fit_process_dir_parent(dir)) return dir;
    return std::unexpected(IoError::custom("нет папки для файлов процесса: ни XDG_RUNTIME_DIR, ни временная папка "
                                           "не защищены от чужих записей"));
}

IoResult<fs::path> make_process_dir(const fs::path& parent, std::string_view prefix) {
    std::string name = (parent / fmt::format("{}{}-XXXXXX", prefix, ::getpid())).string();
    if (!::mkdtemp(name.data())) return std::unexpected(IoError::last());
    fs::path dir = name;
    auto fail = [&](IoError err) {
        ::rmdir(dir.c_str());
        return std::unexpected(std::move(err));
    };
    Fd f{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0) return fail(IoError::last());
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(IoError::last());
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(IoError::from_errno(EPERM));
    // mkdtemp asks for 0700 less the umask; a umask that takes the owner's bits would leave it unusable.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(f.fd, 0700) != 0) return fail(IoError::last());
    return dir;
}

std::size_t remove_dead_process_dirs(const fs::path& parent, std::string_view prefix, uid_t owner) {
    Fd p{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (p.fd < 0) return 0;
    std::vector<std::string> names;
    {
        int listing = ::dup(p.fd);
        DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
        if (!d) {
            if (listing >= 0) ::close(listing);
            return 0;
        }
        while (dirent* e = ::readdir(d))
            if (auto pid = process_dir_pid(e->d_name, prefix); pid && !process_runs(*pid)) names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::size_t removed = 0;
    for (const std::string& n : names) {
        struct stat st {};
        if (::fstatat(p.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner)
            continue;
        removed += remove_tree_at(p.fd, n.c_str(), owner, 0).has_value();
    }
    return removed;
}

IoResult<LockFile> LockFile::open(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(IoError::last());
    return LockFile(fd);
}

IoResult<LockFile> LockFile::try_take(const fs::path& file) {
    auto lock = open(file);
    if (!lock) return std::unexpected(lock.error());
    auto taken = lock->try_lock();
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::unexpected(IoError::from_errno(EWOULDBLOCK));
    return std::move(*lock);
}

IoResult<bool> LockFile::try_lock() {
    int r;
    do r = ::flock(fd_, LOCK_EX | LOCK_NB);
    while (r < 0 && errno == EINTR);
    if (r == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(IoError::last());
}

IoResult<void> LockFile::lock() {
    int r;
    do r = ::flock(fd_, LOCK_EX);
    while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(IoError::last());
    return {};
}

void LockFile::release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool LockFile::holds(const fs::path& file) const {
    struct stat mine {}, theirs {};
    if (fd_ < 0 || ::fstat(fd_, &mine) != 0 || ::stat(file.c_str(), &theirs) != 0) return false;
    return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LockFile::~LockFile() { release(); }

}  // namespace kv::files
