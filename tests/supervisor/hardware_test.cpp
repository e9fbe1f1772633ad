#include "supervisor/hardware.h"

#include <gtest/gtest.h>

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
              "Локальную модель тут держать не на чем: моделям доступно всего 0 ГБ. Мозг лучше вынести на отдельную "
              "машину или в облако.");

    auto low_ram = recommend_mode(machine({{"Карта", 8192}}, 8192));
    EXPECT_NE(low_ram.reason.find("оперативной памяти всего 8 ГБ"), std::string::npos);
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

TEST(Hardware, ProbeOfThisMachineHasItsFallbacks) {
    Hardware h = probe_hardware();
    EXPECT_GE(h.cores, 1u);
    EXPECT_FALSE(h.cpu.empty());
    EXPECT_TRUE(h.os.starts_with("linux "));
    auto report = hardware_report(h);
    EXPECT_EQ(report["hardware"].size(), 7u);
    EXPECT_FALSE(report["recommendation"]["warnings"].empty());
}
