#pragma once
// What the first-run wizard learns of this machine, and the operating mode it suggests from it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "settings/config.h"

namespace kv {

struct Gpu {
    std::string name;
    std::uint64_t vram_mb = 0;  // dedicated video memory; 0 when the adapter has none of its own or does not say
};

struct Hardware {
    std::string os;
    std::string cpu;
    std::uint64_t cores = 1;
    std::uint64_t ram_mb = 0;
    std::uint64_t free_disk_gb = 0;
    std::vector<Gpu> gpus;
    bool unified_memory = false;
};

struct Recommendation {
    Mode mode = Mode::recorder;
    std::string reason;
    std::vector<std::string> warnings;  // never empty
    std::vector<Mode> also_possible;
};

// Where the probe looks. Tests point `root` at a fixture tree and `nvidia_smi` at a stand-in.
struct HardwareSources {
    std::filesystem::path root = "/";      // holds proc/ and sys/
    std::string nvidia_smi = "nvidia-smi";  // a name looked up on the application's PATH, or a path
    std::chrono::milliseconds program_limit = std::chrono::seconds(10);
};

// Reads the machine: proc/cpuinfo, the installed memory from sys/devices/system/memory (else MemTotal), the free
// space of the home folder, the graphics adapters under sys/class/drm with the dedicated memory that nvidia-smi
// reports for NVIDIA ones. Never fails: each step has its fallback.
Hardware probe_hardware(const HardwareSources& sources = {});
// One "name|bytes" line of the adapter listing: the name before the first "|" as it stands, the byte count after
// it in MiB (0 when empty or not a number). None without a "|" or with an empty name.
std::optional<Gpu> parse_gpu_line(std::string_view line);
// An unsigned 64-bit decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint64_t> parse_byte_count(std::string_view text);
// Pure: whether a local model fits (video memory and RAM against fixed thresholds) and which class of model.
Recommendation recommend_mode(const Hardware& h);
// "12 ГБ": megabytes shown as whole gigabytes, an exact half rounded to the even neighbour.
std::string size_text(std::uint64_t mb);

json::Json hardware_to_json(const Hardware& h);
json::Json recommendation_to_json(const Recommendation& r);
// {hardware, recommendation}: the answer of `detect_hardware`.
json::Json hardware_report(const Hardware& h);

}  // namespace kv
