#include "supervisor/hardware.h"

#include <sys/utsname.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/testing.h"

using namespace kv;

namespace {

Hardware machine(std::vector<Gpu> gpus, std::uint64_t ram_mb, std::uint64_t disk_gb = 120) {
    Hardware h;
    h.os = "linux x86_64";
    h.cpu = "x";
    h.ram_mb = ram_mb;
    h.free_disk_gb = disk_gb;
    h.gpus = std::move(gpus);
    return h;
}

}  // namespace

TEST(Hardware, WorkedExamples) {
    auto big = recommend_mode(machine({{"Карта", 12288}}, 32768));
    EXPECT_EQ(big.mode, Mode::standalone);
    EXPECT_EQ(big.also_possible, (std::vector<Mode>{Mode::recorder, Mode::node}));
    ASSERT_EQ(big.warnings.size(), 2u);
    EXPECT_EQ(big.warnings[0], "12 ГБ доступно моделям — это модель класса до 12B. Тяжёлые задачи всё равно уйдут в облако.");
    EXPECT_EQ(big.reason, "Карта и 12 ГБ памяти — машина потянет мозг сама, без второго компьютера.");

    auto small = recommend_mode(machine({{"Встроенная", 128}}, 16384, 20));
    EXPECT_EQ(small.mode, Mode::recorder);
    EXPECT_EQ(small.also_possible, std::vector<Mode>{Mode::node});
    ASSERT_EQ(small.warnings.size(), 2u);
    EXPECT_EQ(small.warnings[0], "На диске свободно 20 ГБ. Моделям и записям встреч нужно хотя бы 30 ГБ.");
    EXPECT_EQ(small.reason,
              "Локальную модель тут держать не на чем: видеокарты с памятью для модели нет, а нужно хотя бы 8 ГБ "
              "видеопамяти. Мозг лучше вынести на отдельную машину или в облако.");
    // Plenty of RAM says nothing about video memory, and a small card's memory is named as its own.
    EXPECT_NE(recommend_mode(machine({}, 24576)).reason.find("видеокарты с памятью для модели нет"), std::string::npos);
    EXPECT_NE(recommend_mode(machine({{"Карта", 4096}}, 32768))
                  .reason.find("у видеокарты всего 4 ГБ видеопамяти, а модели нужно хотя бы 8 ГБ"),
              std::string::npos);

    auto low_ram = recommend_mode(machine({{"Карта", 8192}}, 8192));
    EXPECT_NE(low_ram.reason.find("оперативной памяти всего 8 ГБ, а нужно хотя бы 16 ГБ"), std::string::npos);
    EXPECT_EQ(recommend_mode(machine({}, 65536)).mode, Mode::recorder);
}

TEST(Hardware, BordersOfTheThresholds) {
    EXPECT_EQ(recommend_mode(machine({{"a", 8192}}, 16384)).mode, Mode::standalone);
    EXPECT_EQ(recommend_mode(machine({{"a", 8191}}, 16384)).mode, Mode::recorder);
    EXPECT_EQ(recommend_mode(machine({{"a", 8192}}, 16383)).mode, Mode::recorder);
    EXPECT_EQ(recommend_mode(machine({}, 0, 29)).warnings.size(), 2u);
    EXPECT_EQ(recommend_mode(machine({}, 0, 30)).warnings.size(), 1u);
    struct Case {
        std::uint64_t mb;
        std::string cls;
    };
    for (const Case& c : std::vector<Case>{{10239, "до 9B"}, {10240, "до 12B"}, {14335, "до 12B"}, {14336, "до 20B"},
                                           {24575, "до 20B"}, {24576, "30B и выше"}}) {
        SCOPED_TRACE(c.mb);
        auto r = recommend_mode(machine({{"a", c.mb}}, 32768));
        EXPECT_NE(r.warnings[0].find("класса " + c.cls + "."), std::string::npos) << r.warnings[0];
    }
    // equal adapters: the later one is named
    EXPECT_TRUE(recommend_mode(machine({{"первая", 16384}, {"вторая", 16384}}, 32768)).reason.starts_with("вторая"));
    EXPECT_EQ(size_text(8704), "8 ГБ");
    EXPECT_EQ(size_text(9728), "10 ГБ");
}

TEST(Hardware, AdapterLines) {
    struct Case {
        std::string line;
        std::optional<std::pair<std::string, std::uint64_t>> gpu;
    };
    const std::vector<Case> cases = {
        {"Карта|", std::pair<std::string, std::uint64_t>{"Карта", 0}},
        {"|4293918720", std::nullopt},
        {"Карта без черты", std::nullopt},
        {"  Radeon 780M |4293918720  ", std::pair<std::string, std::uint64_t>{"Radeon 780M ", 4095}},
        {"A|12884901888", std::pair<std::string, std::uint64_t>{"A", 12288}},
        {"A|+1048576", std::pair<std::string, std::uint64_t>{"A", 1}},
        {"A|18446744073709551616", std::pair<std::string, std::uint64_t>{"A", 0}},  // overflows
        {"A|-1", std::pair<std::string, std::uint64_t>{"A", 0}},
        {"A|B|1048576", std::pair<std::string, std::uint64_t>{"A", 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto g = parse_gpu_line(c.line);
        ASSERT_EQ(g.has_value(), c.gpu.has_value());
        if (g) {
            EXPECT_EQ(g->name, c.gpu->first);
            EXPECT_EQ(g->vram_mb, c.gpu->second);
        }
    }
    EXPECT_EQ(parse_byte_count("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_byte_count("+"), std::nullopt);
    EXPECT_EQ(parse_byte_count(""), std::nullopt);
}

namespace {

namespace fs = std::filesystem;

// A machine of files: processor, memory blocks and graphics cards as the kernel shows them.
struct FixtureMachine {
    kv::testing::TempDir dir;
    fs::path root = dir / "root";

    FixtureMachine() {
        kv::testing::spit(root / "proc/cpuinfo", "processor\t: 0\nmodel name\t: Тестовый процессор 3000\n\n");
        kv::testing::spit(root / "proc/meminfo", "MemTotal:       30000000 kB\n");
        // 16 blocks of 2 GiB online, one offline: 32768 MiB installed.
        kv::testing::spit(root / "sys/devices/system/memory/block_size_bytes", "80000000\n");
        for (int i = 0; i < 17; ++i)
            kv::testing::spit(root / fmt::format("sys/devices/system/memory/memory{}/online", i), i == 16 ? "0\n" : "1\n");
    }
    void card(int n, const std::string& vendor, const std::string& device, const std::string& product,
              std::optional<std::string> vram) {
        fs::path dev = root / fmt::format("sys/class/drm/card{}/device", n);
        kv::testing::spit(dev / "vendor", vendor + "\n");
        kv::testing::spit(dev / "device", device + "\n");
        if (!product.empty()) kv::testing::spit(dev / "product_name", product + "\n");
        if (vram) kv::testing::spit(dev / "mem_info_vram_total", *vram + "\n");
        fs::create_directories(root / fmt::format("sys/class/drm/card{}-HDMI-A-1", n));
    }
    // A stand-in for nvidia-smi that prints the given lines when asked for names and memory.
    std::string nvidia_smi(const std::string& output) {
        fs::path p = dir / "nvidia-smi";
        kv::testing::spit(p, "#!/bin/sh\n[ \"$1 $2\" = \"--query-gpu=name,memory.total --format=csv,noheader,nounits\" ] || exit 9\n"
                             "printf '" + output + "'\n");
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }
    HardwareSources sources(std::string program) { return {root, std::move(program)}; }
};

std::vector<std::pair<std::string, std::uint64_t>> adapters(const Hardware& h) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const Gpu& g : h.gpus) out.emplace_back(g.name, g.vram_mb);
    return out;
}

}  // namespace

TEST(Hardware, FixtureTreeWithTwoAdaptersAndNvidiaSmi) {
    FixtureMachine m;
    m.card(0, "0x1002", "0x15bf", "AMD Radeon 780M", "134217728");  // the integrated one: 128 MiB
    m.card(1, "0x10de", "0x2504", "", "4293918720");                 // what the bar shows: 4095 MiB
    Hardware h = probe_hardware(m.sources(m.nvidia_smi("NVIDIA GeForce RTX 3060, 12288\\n")));
    EXPECT_EQ(h.cpu, "Тестовый процессор 3000");
    EXPECT_EQ(h.ram_mb, 32768u);
    using A = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(adapters(h), (A{{"AMD Radeon 780M", 128}, {"NVIDIA GeForce RTX 3060", 12288}}));
    h.free_disk_gb = 120;
    auto big = recommend_mode(h);
    EXPECT_EQ(big.mode, Mode::standalone);
    EXPECT_EQ(big.reason, "NVIDIA GeForce RTX 3060 и 12 ГБ памяти — машина потянет мозг сама, без второго компьютера.");

    // Without nvidia-smi the first pass's figure stays, and the card is named by its PCI ids.
    Hardware plain = probe_hardware(m.sources((m.dir / "absent").string()));
    EXPECT_EQ(adapters(plain), (A{{"AMD Radeon 780M", 128}, {"PCI 0x10de:0x2504", 4095}}));
    // A memory figure that is no number leaves it too; a GPU the drm class does not list is added.
    Hardware odd = probe_hardware(m.sources(m.nvidia_smi("NVIDIA GeForce RTX 3060, [N/A]\\nTesla T4, 15360\\n")));
    EXPECT_EQ(adapters(odd), (A{{"AMD Radeon 780M", 128}, {"NVIDIA GeForce RTX 3060", 4095}, {"Tesla T4", 15360}}));
}

TEST(Hardware, FixtureTreeOfAnIntegratedAdapter) {
    FixtureMachine m;
    kv::testing::spit(m.root / "sys/devices/system/memory/block_size_bytes", "");  // no block view: MemTotal
    kv::testing::spit(m.root / "proc/meminfo", "MemFree: 1 kB\nMemTotal:       16777216 kB\n");
    m.card(0, "0x1002", "0x1681", "", "134217728");
    Hardware h = probe_hardware(m.sources((m.dir / "absent").string()));
    EXPECT_EQ(h.ram_mb, 16384u);
    h.free_disk_gb = 20;
    auto small = recommend_mode(h);
    EXPECT_EQ(small.mode, Mode::recorder);
    EXPECT_EQ(small.warnings.front(), "На диске свободно 20 ГБ. Моделям и записям встреч нужно хотя бы 30 ГБ.");
    EXPECT_NE(small.reason.find("видеокарты с памятью для модели нет"), std::string::npos);

    // Nothing to read at all: the fallbacks.
    Hardware none = probe_hardware({m.dir / "nothing", (m.dir / "absent").string()});
    EXPECT_EQ(none.cpu, "неизвестный процессор");
    EXPECT_EQ(none.ram_mb, 0u);
    EXPECT_TRUE(none.gpus.empty());
}

TEST(Hardware, ProbeOfThisMachineAnswersItsKeysInOrder) {
    Hardware h = probe_hardware();
    EXPECT_GE(h.cores, 1u);
    EXPECT_FALSE(h.cpu.empty());
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(h.os, std::string("linux ") + u.machine);
    auto report = hardware_report(h);
    std::vector<std::string> keys;
    for (const auto& [k, v] : report["hardware"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"os", "cpu", "cores", "ram_mb", "free_disk_gb", "gpus", "unified_memory"}));
    keys.clear();
    for (const auto& [k, v] : report["recommendation"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "reason", "warnings", "also_possible"}));
    EXPECT_FALSE(report["recommendation"]["warnings"].empty());
}
