#include "settings/disk.h"

#include <sys/statvfs.h>

namespace kv {

std::uint64_t free_disk_gb(const std::filesystem::path& path) {
    std::filesystem::path p = path.empty() ? std::filesystem::path(".") : path;
    if (p.is_relative()) {
        std::error_code ec;
        p = std::filesystem::absolute(p, ec);
        if (ec) return 0;
    }
    for (;;) {
        struct statvfs st {};
        if (::statvfs(p.c_str(), &st) == 0)
            return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize / (std::uint64_t{1} << 30);
        if (!p.has_parent_path() || p.parent_path() == p) return 0;
        p = p.parent_path();
    }
}

}  // namespace kv
