#include "supervisor/hardware.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "settings/disk.h"
#include "settings/state.h"

namespace kv {

namespace {

constexpr std::uint64_t kMinDiskGb = 30;
constexpr std::uint64_t kMinModelMb = 8192;
constexpr std::uint64_t kMinRamMb = 16384;

std::string read_trimmed(const fs::path& p) {
    auto r = files::read(p);
    return r ? text::trim(*r) : std::string();
}

std::string cpu_name() {
    auto info = files::read("/proc/cpuinfo");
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
std::uint64_t ram_mb() {
    std::error_code ec;
    const fs::path blocks = "/sys/devices/system/memory";
    std::string size_hex = read_trimmed(blocks / "block_size_bytes");
    if (!size_hex.empty()) {
        std::uint64_t block = std::strtoull(size_hex.c_str(), nullptr, 16), online = 0;
        for (const auto& e : fs::directory_iterator(blocks, ec))
            if (e.path().filename().string().starts_with("memory") && read_trimmed(e.path() / "online") == "1") ++online;
        if (block > 0 && online > 0) return block * online / (1024 * 1024);
    }
    auto meminfo = files::read("/proc/meminfo");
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

std::vector<Gpu> gpus() {
    std::vector<Gpu> out;
    std::error_code ec;
    std::vector<fs::path> cards;
    for (const auto& e : fs::directory_iterator("/sys/class/drm", ec)) {
        std::string n = e.path().filename().string();
        if (n.starts_with("card") && n.find('-') == std::string::npos) cards.push_back(e.path());
    }
    std::sort(cards.begin(), cards.end());
    for (const fs::path& card : cards) {
        fs::path dev = card / "device";
        std::string name = read_trimmed(dev / "product_name");
        if (name.empty()) {
            std::string vendor = read_trimmed(dev / "vendor"), device = read_trimmed(dev / "device");
            if (vendor.empty()) continue;
            name = fmt::format("PCI {}:{}", vendor, device);
        }
        Gpu g{name, 0};
        std::string vram = read_trimmed(dev / "mem_info_vram_total");  // bytes, where the driver tells
        if (!vram.empty() && std::all_of(vram.begin(), vram.end(), [](char c) { return c >= '0' && c <= '9'; }))
            g.vram_mb = std::strtoull(vram.c_str(), nullptr, 10) / (1024 * 1024);
        out.push_back(std::move(g));
    }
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

Hardware probe_hardware() {
    Hardware h;
    utsname u{};
    h.os = std::string("linux ") + (uname(&u) == 0 ? u.machine : "x86_64");
    h.cpu = cpu_name();
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    h.cores = n > 0 ? static_cast<std::uint64_t>(n) : 1;
    h.ram_mb = ram_mb();
    h.free_disk_gb = free_disk_gb(home_dir());
    h.gpus = gpus();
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
    std::string detail = model_mb < kMinModelMb ? fmt::format("моделям доступно всего {}", size_text(model_mb))
                                                 : fmt::format("оперативной памяти всего {}", size_text(h.ram_mb));
    r.warnings.push_back(
        "Без второй машины останется режим «Диктофон»: запись и расшифровка встреч работают полностью локально и без "
        "агента.");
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
