#include "processing/folder_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "processing/worker.h"
#include "recorder/meeting.h"

namespace kv::processing {

namespace fs = std::filesystem;

bool ScanMemory::unchanged(std::string_view folder, const Stamp& stamp, std::uint64_t turn) {
    auto it = seen_.find(folder);
    if (it == seen_.end() || it->second.stamp != stamp) return false;
    it->second.turn = turn;
    return true;
}

void ScanMemory::remember(std::string_view folder, const Stamp& stamp, std::uint64_t turn) {
    auto it = seen_.find(folder);
    if (it == seen_.end()) it = seen_.emplace(std::string(folder), Entry{}).first;
    it->second = Entry{stamp, turn};
}

void ScanMemory::forget_unseen(std::uint64_t turn) {
    std::erase_if(seen_, [turn](const auto& entry) { return entry.second.turn != turn; });
}

std::expected<std::size_t, std::error_code> scan_meeting_folders(Worker& worker, const fs::path& recordings,
                                                                 ScanMemory& memory) {
    // One descriptor for the folder and one stat per record: an unchanged record costs no read and no statement.
    DIR* dir = ::opendir(recordings.c_str());
    if (!dir) return std::unexpected(std::error_code(errno, std::generic_category()));
    const int dir_fd = ::dirfd(dir);
    const std::uint64_t turn = memory.next_turn();
    const std::string record_name = recorder::meeting_file(fs::path()).filename().string();
    std::string relative;
    std::size_t imported = 0;
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // A link to a folder counts as a folder; a plain file is passed over without a look.
        if (e->d_type != DT_DIR && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
        relative.assign(name).append("/").append(record_name);
        struct stat st {};
        if (::fstatat(dir_fd, relative.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        const ScanMemory::Stamp stamp = files::file_stamp(st);
        if (memory.unchanged(name, stamp, turn)) continue;
        const fs::path folder = recordings / name;
        auto meeting = recorder::read_meeting(folder);
        if (!meeting) continue;
        if (!worker.store().upsert_meeting(*meeting, folder.string())) continue;
        ++imported;
        memory.remember(name, stamp, turn);
    }
    ::closedir(dir);
    memory.forget_unseen(turn);
    return imported;
}

std::expected<std::size_t, std::error_code> scan_meeting_folders(Worker& worker, const fs::path& recordings) {
    ScanMemory fresh;
    return scan_meeting_folders(worker, recordings, fresh);
}

}  // namespace kv::processing
