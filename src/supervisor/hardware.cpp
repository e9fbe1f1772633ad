#include "supervisor/hardware.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "settings/disk.h"
#include "settings/state.h"

namespace kv {

namespace {

constexpr std::uint64_t kMinDiskGb = 30;
constexpr std::uint64_t kMinModelMb = 8192;
constexpr std::uint64_t kMinRamMb = 16384;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::string_view kNvidiaVendor = "0x10de";

std::string read_trimmed(const fs::path& p) {
    auto r = files::read(p);
    return r ? text::trim(*r) : std::string();
}

std::string cpu_name(const fs::path& root) {
    auto info = files::read(root / "proc/cpuinfo");
    if (info) {
        std::istringstream in(*info);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("model name")) continue;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = text::trim(line.substr(colon + 1));
            if (!name.empty()) return name;
        }
    }
    return "неизвестный процессор";
}

// Installed memory: the online memory blocks; without that view, what the kernel manages (MemTotal).
std::uint64_t ram_mb(const fs::path& root) {
    std::error_code ec;
    const fs::path blocks = root / "sys/devices/system/memory";
    std::string size_hex = read_trimmed(blocks / "block_size_bytes");
    if (!size_hex.empty()) {
        std::uint64_t block = std::strtoull(size_hex.c_str(), nullptr, 16), online = 0;
        for (const auto& e : fs::directory_iterator(blocks, ec))
            if (e.path().filename().string().starts_with("memory") && read_trimmed(e.path() / "online") == "1") ++online;
        if (block > 0 && online > 0) return block * online / kMiB;
    }
    auto meminfo = files::read(root / "proc/meminfo");
    if (meminfo) {
        std::istringstream in(*meminfo);
        std::string key;
        std::uint64_t kb = 0;
        while (in >> key) {
            if (key == "MemTotal:" && in >> kb) return kb / 1024;
        }
    }
    return 0;
}

struct Adapter {
    Gpu gpu;
    std::string vendor;
    bool named = false;  // the driver told a product name (else the name is made of the PCI ids)
};

// The number of "cardN" (no connector suffix such as "card0-HDMI-A-1"), for the listing order.
std::optional<unsigned> card_number(const std::string& name) {
    if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
    unsigned n = 0;
    for (char c : std::string_view(name).substr(4)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// First pass: one "name|bytes" line per card of the drm class, the product name else the PCI ids, the video
// memory where the driver tells it.
std::vector<Adapter> drm_adapters(const fs::path& root) {
    std::vector<std::pair<unsigned, fs::path>> cards;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "sys/class/drm", ec))
        if (auto n = card_number(e.path().filename().string())) cards.emplace_back(*n, e.path());
    std::sort(cards.begin(), cards.end());
    std::vector<Adapter> out;
    for (const auto& [n, card] : cards) {
        fs::path dev = card / "device";
        Adapter a;
        a.vendor = read_trimmed(dev / "vendor");
        std::string name = read_trimmed(dev / "product_name");
        a.named = !name.empty();
        if (name.empty() && !a.vendor.empty()) name = fmt::format("PCI {}:{}", a.vendor, read_trimmed(dev / "device"));
        auto gpu = parse_gpu_line(name + "|" + read_trimmed(dev / "mem_info_vram_total"));
        if (!gpu) continue;
        a.gpu = std::move(*gpu);
        out.push_back(std::move(a));
    }
    return out;
}

struct NvidiaLine {
    std::string name;
    std::optional<std::uint64_t> vram_mb;  // none when the figure is no number (such as "[N/A]")
};

// Second pass: nvidia-smi's adapters in its order, each read as a "name|bytes" line.
std::vector<NvidiaLine> nvidia_adapters(const HardwareSources& sources) {
    auto path = process::app_path();
    auto program = process::find_program(sources.nvidia_smi, path ? std::optional<std::string_view>(*path) : std::nullopt);
    if (!program) return {};
    process::Command cmd(*program);
    cmd.arg("--query-gpu=name,memory.total").arg("--format=csv,noheader,nounits");
    cmd.capture_stderr = false;
    auto ran = process::run(std::move(cmd), sources.program_limit);
    if (!ran) return {};
    std::vector<NvidiaLine> out;
    process::LineReader reader;
    std::vector<std::string> lines;
    reader.feed(ran->out, lines);
    if (auto last = reader.finish()) lines.push_back(*last);
    for (const std::string& line : lines) {
        auto comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        auto mib = parse_byte_count(text::trim(std::string_view(line).substr(comma + 1)));
        if (mib && *mib > UINT64_MAX / kMiB) mib.reset();
        auto gpu = parse_gpu_line(
            fmt::format("{}|{}", text::trim(std::string_view(line).substr(0, comma)), mib ? *mib * kMiB : 0));
        if (!gpu) continue;
        out.push_back({std::move(gpu->name), mib ? std::optional(gpu->vram_mb) : std::nullopt});
    }
    return out;
}

// The NVIDIA cards of the first pass meet nvidia-smi's adapters in order: its memory figure replaces theirs, and
// its name replaces a name made of PCI ids. Adapters that the drm class does not list are added after the others.
std::vector<Gpu> gpus(const HardwareSources& sources) {
    std::vector<Adapter> adapters = drm_adapters(sources.root);
    std::vector<NvidiaLine> nvidia = nvidia_adapters(sources);
    std::size_t next = 0;
    for (Adapter& a : adapters) {
        if (a.vendor != kNvidiaVendor || next == nvidia.size()) continue;
        NvidiaLine& n = nvidia[next++];
        if (n.vram_mb) a.gpu.vram_mb = *n.vram_mb;
        if (!a.named) a.gpu.name = n.name;
    }
    std::vector<Gpu> out;
    for (Adapter& a : adapters) out.push_back(std::move(a.gpu));
    for (; next < nvidia.size(); ++next) out.push_back({std::move(nvidia[next].name), nvidia[next].vram_mb.value_or(0)});
    return out;
}

json::Json modes_json(const std::vector<Mode>& modes) {
    json::Json a = json::Json::array();
    for (Mode m : modes) a.push_back(mode_name(m));
    return a;
}

}  // namespace

std::string size_text(std::uint64_t mb) {
    return fmt::format("{} ГБ", static_cast<std::uint64_t>(std::nearbyint(static_cast<double>(mb) / 1024.0)));
}

std::optional<std::uint64_t> parse_byte_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<Gpu> parse_gpu_line(std::string_view line) {
    std::string trimmed = text::trim(line);
    auto bar = trimmed.find('|');
    if (bar == std::string::npos || bar == 0) return std::nullopt;
    auto bytes = parse_byte_count(text::trim(std::string_view(trimmed).substr(bar + 1)));
    return Gpu{trimmed.substr(0, bar), bytes ? *bytes / kMiB : 0};
}

Hardware probe_hardware(const HardwareSources& sources) {
    Hardware h;
    utsname u{};
    h.os = std::string("linux ") + (uname(&u) == 0 ? u.machine : "x86_64");
    h.cpu = cpu_name(sources.root);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    h.cores = n > 0 ? static_cast<std::uint64_t>(n) : 1;
    h.ram_mb = ram_mb(sources.root);
    h.free_disk_gb = free_disk_gb(home_dir());
    h.gpus = gpus(sources);
    return h;
}

Recommendation recommend_mode(const Hardware& h) {
    Recommendation r;
    if (h.free_disk_gb < kMinDiskGb)
        r.warnings.push_back(fmt::format("На диске свободно {} ГБ. Моделям и записям встреч нужно хотя бы {} ГБ.",
                                         h.free_disk_gb, kMinDiskGb));
    std::uint64_t model_mb = 0;
    const Gpu* best = nullptr;
    for (const Gpu& g : h.gpus)
        if (!best || g.vram_mb >= model_mb) {  // among equal ones the later wins
            best = &g;
            model_mb = g.vram_mb;
        }
    if (model_mb >= kMinModelMb && h.ram_mb >= kMinRamMb) {
        std::string cls = model_mb >= 24576 ? "30B и выше" : model_mb >= 14336 ? "до 20B" : model_mb >= 10240 ? "до 12B" : "до 9B";
        r.warnings.push_back(fmt::format(
            "{} доступно моделям — это модель класса {}. Тяжёлые задачи всё равно уйдут в облако.", size_text(model_mb), cls));
        r.warnings.push_back(
            "Модель занимает видеопамять и будет мешать играм и тяжёлым приложениям. В настройках есть пресет «Игры — "
            "выгрузить всё».");
        r.reason = fmt::format("{} и {} памяти — машина потянет мозг сама, без второго компьютера.", best->name,
                               size_text(model_mb));
        r.mode = Mode::standalone;
        r.also_possible = {Mode::recorder, Mode::node};
        return r;
    }
    // The figure that falls short is named for what it is: a machine with plenty of RAM and no video memory to
    // speak of has nothing for a model, not "0 GB available".
    std::string detail;
    if (model_mb < kMinModelMb && model_mb < 1024)
        detail = fmt::format("видеокарты с памятью для модели нет, а нужно хотя бы {} видеопамяти", size_text(kMinModelMb));
    else if (model_mb < kMinModelMb)
        detail = fmt::format("у видеокарты всего {} видеопамяти, а модели нужно хотя бы {}", size_text(model_mb),
                             size_text(kMinModelMb));
    else
        detail = fmt::format("оперативной памяти всего {}, а нужно хотя бы {}", size_text(h.ram_mb), size_text(kMinRamMb));
    r.warnings.push_back(
        "Без второй машины останется режим «Диктофон»: запись встреч работает здесь и без агента, а расшифровка — "
        "здесь же с whisper-cli и моделью в папке среды или в облаке по ключу OpenAI.");
    r.reason = fmt::format(
        "Локальную модель тут держать не на чем: {}. Мозг лучше вынести на отдельную машину или в облако.", detail);
    r.mode = Mode::recorder;
    r.also_possible = {Mode::node};
    return r;
}

json::Json hardware_to_json(const Hardware& h) {
    json::Json gpus = json::Json::array();
    for (const Gpu& g : h.gpus) {
        json::Json o = json::Json::object();
        o["name"] = g.name;
        o["vram_mb"] = g.vram_mb;
        gpus.push_back(o);
    }
    json::Json o = json::Json::object();
    o["os"] = h.os;
    o["cpu"] = h.cpu;
    o["cores"] = h.cores;
    o["ram_mb"] = h.ram_mb;
    o["free_disk_gb"] = h.free_disk_gb;
    o["gpus"] = gpus;
    o["unified_memory"] = h.unified_memory;
    return o;
}

json::Json recommendation_to_json(const Recommendation& r) {
    json::Json o = json::Json::object();
    o["mode"] = mode_name(r.mode);
    o["reason"] = r.reason;
    o["warnings"] = r.warnings;
    o["also_possible"] = modes_json(r.also_possible);
    return o;
}

json::Json hardware_report(const Hardware& h) {
    json::Json o = json::Json::object();
    o["hardware"] = hardware_to_json(h);
    o["recommendation"] = recommendation_to_json(recommend_mode(h));
    return o;
}

}  // namespace kv
