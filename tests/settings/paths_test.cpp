#include "settings/paths.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::TempDir;

TEST(Paths, RuntimeAndManifestFolders) {
    TempDir dir;
    {
        EnvGuard r("KORVANE_RUNTIME", "/does/not/exist");
        EXPECT_EQ(runtime_dir(), fs::path("/does/not/exist"));
    }
    {
        EnvGuard r("KORVANE_RUNTIME", "");
        EXPECT_EQ(runtime_dir(), fs::path(""));
    }
    {
        EnvGuard r("KORVANE_RUNTIME", std::nullopt), x("XDG_DATA_HOME", std::nullopt), h("HOME", "/h"),
            u("USERPROFILE", std::nullopt);
        EXPECT_EQ(runtime_dir(), fs::path("/h/.local/share/korvane/runtime"));
    }
    EnvGuard m("KORVANE_MANIFESTS", std::nullopt);
    ASSERT_TRUE(exe_dir());
    EXPECT_EQ(manifests_dir(), *exe_dir() / "manifests");
    EXPECT_FALSE(manifests_dir_named());
    {
        EnvGuard named_empty("KORVANE_MANIFESTS", "");
        EXPECT_TRUE(manifests_dir_named());  // set, even to nothing, is the user's word
    }
    EnvGuard m2("KORVANE_MANIFESTS", dir.path().string());
    EXPECT_EQ(manifests_dir(), dir.path());
    EXPECT_TRUE(manifests_dir_named());
}

