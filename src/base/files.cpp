#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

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
