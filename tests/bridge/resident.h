#pragma once
// The memory this process holds, for tests that bound what a flood of a page costs (in bytes, never in time).
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace kv::bridge::testing {

// A field of /proc/self/status in bytes ("VmRSS:", "VmHWM:"); 0 without it.
inline std::size_t status_bytes(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10) * 1024;
    return 0;
}

inline std::size_t resident_bytes() { return status_bytes("VmRSS:"); }
inline std::size_t peak_bytes() { return status_bytes("VmHWM:"); }

// What earlier tests freed goes back to the system and the high-water mark starts again from what is resident
// now; false where the kernel does not let the mark be reset.
inline bool restart_peak() {
    malloc_trim(0);
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return out.good() && peak_bytes() <= resident_bytes() + (1 << 20);
}

inline constexpr std::size_t kMiB = 1 << 20;

}  // namespace kv::bridge::testing
