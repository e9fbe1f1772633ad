#pragma once
// The idle scan of the recordings folder: every meeting folder's record imported into the database, and each
// record read again only once its file has changed since this process imported it, so the scan's cost does not
// grow with the meetings kept.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/text_table.h"

namespace kv::processing {

class Worker;

// The meeting.json of each folder as it was when it was imported: device, inode, size and both change times.
class ScanMemory {
public:
    using Stamp = files::FileStamp;

    // True, counting the folder as seen in `turn`, when its record is as it was imported.
    bool unchanged(std::string_view folder, const Stamp& stamp, std::uint64_t turn);
    void remember(std::string_view folder, const Stamp& stamp, std::uint64_t turn);
    // Drops the folders the scan of `turn` did not see (removed, or their record gone).
    void forget_unseen(std::uint64_t turn);
    std::uint64_t next_turn() { return ++turn_; }

private:
    struct Entry {
        Stamp stamp;
        std::uint64_t turn = 0;
    };
    TextMap<Entry> seen_;  // by folder name, as the folder lists them
    std::uint64_t turn_ = 0;
};

// Imports every readable meeting folder whose record changed since `memory` saw it imported (a record read or
// stored with a failure is tried again next time); the number imported, or the error of listing the folder.
std::expected<std::size_t, std::error_code> scan_meeting_folders(Worker& worker, const std::filesystem::path& recordings,
                                                                 ScanMemory& memory);

}  // namespace kv::processing
