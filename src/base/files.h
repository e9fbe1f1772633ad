#pragma once
// File helpers shared by every module. All operations report failures as IoError values.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/error.h"

namespace kv::files {

namespace fs = std::filesystem;

// A descriptor owned: closed when it goes.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens a path relative to `dir` without ever leaving it: a link, ".." or a swapped folder that would lead out
// fails with EXDEV, a /proc-style magic link with ELOOP. An empty path is the folder itself. -1 with errno set.
int open_beneath(int dir, const fs::path& rel, int flags, mode_t mode = 0);

// The whole file as bytes.
IoResult<std::string> read(const fs::path& file);
// The whole of a regular file of at most `limit` bytes, for a file others write: one larger (also one that grows
// past it while it is read) is EFBIG before more than `limit` bytes are taken in, anything but a regular file
// (a FIFO would hold the reader) EINVAL.
IoResult<std::string> read(const fs::path& file, std::uint64_t limit);
// The rest of an open file, of at most `limit` bytes: EFBIG once more arrive, before more than `limit` + 1 are
// taken in. `expected`: the size to make room for at once.
IoResult<std::string> read_open(int fd, std::uint64_t limit, std::uint64_t expected = 0);

// Creates the folder and its missing ancestors; existing folders are fine.
IoResult<void> create_dirs(const fs::path& dir);

// Creates a folder (and its ancestors) and makes sure the folder itself has the given mode;
// used for the state folder, which holds keys and must stay private (0700).
IoResult<void> create_private_dir(const fs::path& dir, mode_t mode = 0700);

// Writes every byte to the descriptor, through short writes and interrupts; false, with errno set, when it cannot.
bool write_all(int fd, std::string_view bytes);

// Creates or truncates the file and writes the bytes in place; the parent folder must exist.
// With a mode, a newly created file gets it and an existing one is changed to it first.
IoResult<void> write_in_place(const fs::path& file, std::string_view bytes, mode_t mode = 0644);

// Writes the bytes to a temporary sibling, flushes it to disk and renames it over the file, so the file
// is either the old one or the new one, never half-written. The parent folder must exist.
IoResult<void> write_atomic(const fs::path& file, std::string_view bytes, mode_t mode = 0644);
// The same without flushing anything to disk: for a file that only describes the running process (a crash of
// the machine makes it stale anyway), which a reader must still never see half-written. Saves the two waits
// for the disk on a path where they count, such as the start.
IoResult<void> write_replace(const fs::path& file, std::string_view bytes, mode_t mode = 0644);
// The same through a temporary file of a fixed name, created or truncated. After a failed write or rename the
// temporary file stays with what it got, and the file keeps its previous content.
IoResult<void> write_atomic(const fs::path& file, const fs::path& tmp, std::string_view bytes, mode_t mode = 0644);

// Copies a file that could not be read to "<file><suffix>" (replacing an older copy), so that a later
// rewrite never destroys what the user had in it. A missing file is not an error.
IoResult<void> copy_aside(const fs::path& file, std::string_view suffix = ".unreadable");

// What tells one version of a file from another without reading it: device, inode, size and both change times.
// A rename onto the file shows as another inode, a write in place as another size or time.
struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const struct stat& st);
// The stamp of the file the path names (links followed); none when it cannot be looked at.
std::optional<FileStamp> file_stamp(const fs::path& file);

// True when the path exists (a dangling symbolic link counts as existing).
bool exists_no_follow(const fs::path& p);

// Flushes a file's content, or a folder's entries, to stable storage.
IoResult<void> sync(const fs::path& file_or_dir);
// Moves a finished file into place for good: its content flushed, the rename made, the folder flushed. Once it
// returns, whatever the file was made from may be deleted.
IoResult<void> rename_durably(const fs::path& from, const fs::path& to);

// Moves the items (files or folders) under their own names into `old_dir`/`stamp`, created with its parents. A
// folder of that stamp which already holds one of those names is never written into: the move goes to
// `stamp`-2, -3, … instead, and no rename replaces anything. Gives the folder the items went to (`old_dir`/`stamp`
// untouched when `items` is empty); the first failure stops the moves.
IoResult<fs::path> move_aside(const std::vector<fs::path>& items, const fs::path& old_dir, std::string_view stamp);

// Removes the folder and everything under it without following a link anywhere: a link inside goes as a link,
// and a link (or anything but a folder) at `dir` itself is refused with ENOTDIR. A missing folder is not an error.
IoResult<void> remove_tree(const fs::path& dir);

// Folders that live as long as one process (the tray's picture, the web processes' extension) are made afresh in
// a parent nobody else can rearrange: $XDG_RUNTIME_DIR when it names such a folder, else the temporary folder
// ($TMPDIR, else /tmp). A parent fits when it is a folder of this user or of root that no one else may write to,
// or whose sticky bit keeps each user's entries his own (/tmp). Never the home folder: these files go with the
// process and need no disk.
IoResult<fs::path> process_dir_parent();
// True when the folder fits as such a parent.
bool fit_process_dir_parent(const fs::path& dir);

// Makes "<parent>/<prefix><pid>-XXXXXX" with mkdtemp, so no name planted beforehand is taken or followed, and
// checks what it made: a folder, not a link, owned by this user, mode 0700.
IoResult<fs::path> make_process_dir(const fs::path& parent, std::string_view prefix);

// Removes the folders "<prefix><pid>-XXXXXX" (and "<prefix><pid>", as earlier versions named them) in `parent`
// whose process is gone: only real folders (never a link) owned by `owner`, each removed by remove_tree. A folder
// whose pid runs (perhaps another program now) is left; so is anything that is not ours. Gives how many went.
std::size_t remove_dead_process_dirs(const fs::path& parent, std::string_view prefix, uid_t owner = ::geteuid());

// An exclusive advisory lock (flock) on a lock file, held from a successful take until the object is destroyed or
// release() is called, and released by the kernel when the process ends, however it ends. Each LockFile opens the
// file afresh, so two of them exclude each other also inside one process and one thread (a record lock of fcntl
// would not). The file is created when missing and never removed: a removed file would let another process lock a
// new file of that name while the old one is still held. The descriptor is not inherited.
class LockFile {
public:
    // Opens the file for reading and writing, creating it (empty) when missing and keeping what it holds.
    static IoResult<LockFile> open(const fs::path& file);
    // Opens and takes it without waiting: the lock, or the error, whose code is EWOULDBLOCK when another holder
    // has it.
    static IoResult<LockFile> try_take(const fs::path& file);
    // One attempt without waiting: true when taken, false while another holder has it.
    IoResult<bool> try_lock();
    // Waits as long as another holder keeps it.
    IoResult<void> lock();
    void release();
    // True when `file` is the file this lock holds (the same device and inode).
    bool holds(const fs::path& file) const;

    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

private:
    explicit LockFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kv::files
