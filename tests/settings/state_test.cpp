#include "settings/state.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

using kv::testing::EnvGuard;

TEST(StateFolder, EnvironmentCases) {
    struct Case {
        std::optional<std::string> userprofile, home, state;
        std::string want;
    };
    const Case cases[] = {
        {std::nullopt, "/home/u", std::nullopt, "/home/u/.korvane"},
        {std::nullopt, "/home/u", "", "/home/u/.korvane"},
        {std::nullopt, "/home/u", "rel/state", "rel/state"},
        {std::nullopt, std::nullopt, std::nullopt, "./.korvane"},
        {"", "/home/u", std::nullopt, ".korvane"},
        {"/profile", "/home/u", std::nullopt, "/profile/.korvane"},
        {std::nullopt, "/home/u", "/abs/st", "/abs/st"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EnvGuard a("USERPROFILE", c.userprofile), b("HOME", c.home), s("KORVANE_STATE_DIR", c.state);
        EXPECT_EQ(kv::state_dir().string(), c.want);
        EXPECT_EQ(kv::config_path(), std::filesystem::path(c.want) / "korvane.json");
    }
}

TEST(StateFolder, CreatedPrivateWhenFirstFileIsSaved) {
    kv::testing::TempDir dir;
    EnvGuard s("KORVANE_STATE_DIR", (dir / "a" / "state").string());
    ASSERT_TRUE(kv::create_parent_dirs(kv::config_path()));
    struct stat st {};
    ASSERT_EQ(stat((dir / "a" / "state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
