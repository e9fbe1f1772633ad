#include "settings/boot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/testing.h"

using kv::BootState;
using kv::testing::TempDir;

TEST(BootRecord, LoadCases) {
    struct Case {
        std::string text;
        bool reads;
    };
    const Case cases[] = {
        {R"({"version":"1.0","consecutive_failures":2,"previous_version":"0.9","last_error":null})", true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"version\":\"1.0\",\"consecutive_failures\":2}\n\n", true},
        {R"({"version":"1.0","consecutive_failures":2,"other":[1]})", true},
        {R"({"version":"1.0"})", false},
        {R"({"version":"1.0","consecutive_failures":2,"version":"1.0"})", false},
        {R"({"version":"1.0","consecutive_failures":-1})", false},
        {R"({"version":"1.0","consecutive_failures":1.5})", false},
        {R"({"version":"1.0","consecutive_failures":4294967296})", false},
        {R"({"version":"1.0","consecutive_failures":2} {})", false},
        {R"({"version":"1.0","consecutive_failures":2}x)", false},
        {"{\"version\":\"\xFF\",\"consecutive_failures\":2}", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kv::testing::spit(dir / "boot.json", c.text);
        BootState s = BootState::load(dir / "boot.json");
        if (c.reads) {
            EXPECT_EQ(s.version, "1.0");
            EXPECT_EQ(s.consecutive_failures, 2u);
        } else {
            EXPECT_EQ(s, BootState{});
        }
    }
    EXPECT_EQ(BootState::load(dir / "absent.json"), BootState{});
}

TEST(BootRecord, SavedForm) {
    TempDir dir;
    BootState::save(dir / "st" / "boot.json", BootState{"0.2.55", 3, std::nullopt, "упал"});
    EXPECT_EQ(kv::testing::slurp(dir / "st" / "boot.json"),
              "{\n  \"version\": \"0.2.55\",\n  \"consecutive_failures\": 3,\n  \"previous_version\": null,\n"
              "  \"last_error\": \"упал\"\n}");
    BootState::save(dir / "st" / "blocked" / "x" / "boot.json", BootState{});  // failure is swallowed
}

TEST(BootRecord, DisarmWritesOnlyWhenThereIsSomethingToClear) {
    TempDir dir;
    kv::BootGuard g;
    g.path = dir / "boot.json";
    g.state = BootState{"2", 3, "1", "boom"};
    BootState::save(g.path, g.state);
    {
        std::lock_guard lock(g.mutex);
        g.disarm();
    }
    EXPECT_EQ(BootState::load(g.path), (BootState{"2", 0, "1", std::nullopt}));
    // A second disarm does not touch the file.
    std::filesystem::remove(g.path);
    {
        std::lock_guard lock(g.mutex);
        g.disarm();
    }
    EXPECT_FALSE(std::filesystem::exists(g.path));
}
