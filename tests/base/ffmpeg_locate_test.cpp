#include "base/ffmpeg_locate.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(FindFfmpeg, KnownPlacesInOrder) {
    testing::TempDir tmp;
    auto touch = [&](const std::string& rel) { testing::spit(tmp / rel, "x"); };
    testing::EnvGuard home("HOME", (tmp / "home").string());
    testing::EnvGuard profile("USERPROFILE", std::nullopt);
    {
        testing::EnvGuard runtime("KORVANE_RUNTIME", std::nullopt);
        testing::EnvGuard local("LOCALAPPDATA", std::nullopt);
        EXPECT_EQ(find_ffmpeg(), "ffmpeg");
        EXPECT_EQ(find_ffprobe(), "ffprobe");
        // Without KORVANE_RUNTIME the runtime is the home's ".korvane/runtime", not the shell's runtime folder.
        touch("home/.korvane/runtime/ffmpeg/node_modules/ffmpeg-static/ffmpeg");
        EXPECT_EQ(find_ffmpeg(), tmp / "home/.korvane/runtime/ffmpeg/node_modules/ffmpeg-static/ffmpeg");
        EXPECT_EQ(find_ffprobe(), tmp / "home/.korvane/runtime/ffmpeg/node_modules/ffmpeg-static/ffprobe");
    }
    testing::EnvGuard runtime("KORVANE_RUNTIME", (tmp / "rt").string());
    testing::EnvGuard local("LOCALAPPDATA", (tmp / "local").string());
    const std::string packages = "local/Microsoft/WinGet/Packages/";
    touch(packages + "gyan.ffmpeg_lower/1.0/bin/ffmpeg.exe");  // another letter case is not ours
    touch(packages + "Gyan.FFmpeg_Source/empty/readme.txt");
    EXPECT_EQ(find_ffmpeg(), "ffmpeg");
    touch(packages + "Gyan.FFmpeg.Essentials_x/ffmpeg-7.0/bin/ffmpeg.exe");
    EXPECT_EQ(find_ffmpeg(), tmp / (packages + "Gyan.FFmpeg.Essentials_x/ffmpeg-7.0/bin/ffmpeg.exe"));
    EXPECT_EQ(find_ffprobe(), tmp / (packages + "Gyan.FFmpeg.Essentials_x/ffmpeg-7.0/bin/ffprobe.exe"));
    touch("local/Microsoft/WinGet/Links/ffmpeg.exe");
    EXPECT_EQ(find_ffmpeg(), tmp / "local/Microsoft/WinGet/Links/ffmpeg.exe");
    touch("rt/ffmpeg/node_modules/ffmpeg-static/ffmpeg.exe");
    EXPECT_EQ(find_ffmpeg(), tmp / "rt/ffmpeg/node_modules/ffmpeg-static/ffmpeg.exe");
    fs::create_directories(tmp / "rt/ffmpeg/node_modules/ffmpeg-static/ffmpeg");  // a folder counts too
    EXPECT_EQ(find_ffmpeg(), tmp / "rt/ffmpeg/node_modules/ffmpeg-static/ffmpeg");
}

// A caller that names its runtime folder (the guest bot's and transcription's "runtime" of the state folder, the
// supervisor's) is looked up there and nowhere KORVANE_RUNTIME or the home points.
TEST(FindFfmpeg, TheRuntimeFolderGiven) {
    struct Case {
        std::vector<std::string> files;  // below the given runtime folder
        std::string found;               // relative to it, or a bare name
    };
    const Case cases[] = {
        {{}, "ffmpeg"},
        {{"ffmpeg/node_modules/ffmpeg-static/ffmpeg"}, "ffmpeg/node_modules/ffmpeg-static/ffmpeg"},
        {{"ffmpeg/node_modules/ffmpeg-static/ffmpeg.exe"}, "ffmpeg/node_modules/ffmpeg-static/ffmpeg.exe"},
        {{"ffmpeg/node_modules/ffmpeg-static/ffmpeg.exe", "ffmpeg/node_modules/ffmpeg-static/ffmpeg"},
         "ffmpeg/node_modules/ffmpeg-static/ffmpeg"},
        // Only the package's place counts, not a program lying elsewhere in the folder.
        {{"ffmpeg/ffmpeg", "ffmpeg"}, "ffmpeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.files));
        testing::TempDir tmp;
        testing::EnvGuard home("HOME", (tmp / "home").string());
        testing::EnvGuard profile("USERPROFILE", std::nullopt);
        testing::EnvGuard local("LOCALAPPDATA", std::nullopt);
        testing::EnvGuard runtime("KORVANE_RUNTIME", (tmp / "elsewhere").string());
        testing::spit(tmp / "elsewhere/ffmpeg/node_modules/ffmpeg-static/ffmpeg", "x");
        testing::spit(tmp / "home/.korvane/runtime/ffmpeg/node_modules/ffmpeg-static/ffmpeg", "x");
        const fs::path given = tmp / "given";
        fs::create_directories(given);
        for (const std::string& f : c.files) testing::spit(given / f, "x");
        fs::path found = find_ffmpeg(given);
        EXPECT_EQ(found.is_absolute() ? found.lexically_relative(given).string() : found.string(), c.found);
    }
}

}  // namespace
}  // namespace kv
