#pragma once
// Media fixtures made with the real ffmpeg (lavfi sources), short and narrow so they encode fast, and a private
// TMPDIR in which every scratch folder of the steps must be gone again once a step returns.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "testing/testing.h"

namespace kv::guestbot::test {

namespace fs = std::filesystem;

// ffmpeg's output file for these arguments (the output path is appended), or a failed test.
inline std::string ffmpeg_make(const fs::path& out, std::vector<std::string> args) {
    process::Command cmd("ffmpeg");
    cmd.args = {"-v", "error", "-y"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.args.push_back(out.string());
    auto run = process::run(std::move(cmd), std::chrono::seconds(60));
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message());
    return kv::testing::slurp(out);
}

// One folder of fixtures per test program, made on first use (in the system's TMPDIR, never a test's own).
inline const fs::path& fixture_dir() {
    static kv::testing::TempDir dir;
    return dir.path();
}

inline std::string jpeg_of(const std::string& name, const std::string& source, const std::string& pix_fmt) {
    fs::path out = fixture_dir() / (name + ".jpg");
    if (fs::exists(out)) return kv::testing::slurp(out);
    return ffmpeg_make(out, {"-f", "lavfi", "-i", source, "-frames:v", "1", "-pix_fmt", pix_fmt, "-strict", "-1"});
}
// Black as image models write it: full range, luma 0.
inline std::string black_jpeg() { return jpeg_of("black", "color=black:s=64x64", "yuvj420p"); }
// Black in the video range: luma 16, the first value that is no longer dark.
inline std::string limited_black_jpeg() { return jpeg_of("limited", "color=black:s=64x64", "yuv420p"); }
inline std::string daylight_jpeg() { return jpeg_of("daylight", "testsrc=s=64x64", "yuvj420p"); }

// An H.264 clip of the test pattern, with a sine tone as AAC when `sound`.
inline std::string clip(double seconds, int width, int height, bool sound, int rate = 10) {
    std::string name = "clip-" + std::to_string(seconds) + "-" + std::to_string(width) + "x" +
                       std::to_string(height) + (sound ? "-sound" : "") + "-" + std::to_string(rate) + ".mp4";
    fs::path out = fixture_dir() / name;
    if (fs::exists(out)) return kv::testing::slurp(out);
    std::string d = std::to_string(seconds);
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "testsrc=s=" + std::to_string(width) + "x" + std::to_string(height) +
                                         ":r=" + std::to_string(rate) + ":d=" + d};
    if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=f=440:d=" + d, "-c:a", "aac"});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    return ffmpeg_make(out, args);
}

inline void spit_clip(const fs::path& file, const std::string& bytes) { kv::testing::spit(file, bytes); }

// A second of tone as a voice note sends it: OGG with Opus.
inline std::string voice_note() {
    fs::path out = fixture_dir() / "voice.ogg";
    if (fs::exists(out)) return kv::testing::slurp(out);
    return ffmpeg_make(out, {"-f", "lavfi", "-i", "sine=f=300:d=1", "-c:a", "libopus"});
}

// A clip lying on this machine, and an HLS playlist naming it: what a guest could send under a ".mp4" name to
// make ffmpeg read local files.
inline fs::path local_secret_clip() {
    fs::path out = fixture_dir() / "secret.mp4";
    if (!fs::exists(out)) spit_clip(out, clip(3, 32, 32, true));
    return out;
}
inline std::string playlist_naming(const fs::path& file) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:3,\n" + file.string() + "\n#EXT-X-ENDLIST\n";
}

// What ffmpeg reports of a file ("-i" alone): its streams and duration on standard error.
inline std::string ffmpeg_report(const fs::path& file, std::vector<std::string> before = {}) {
    process::Command cmd("ffmpeg");
    cmd.args = std::move(before);
    cmd.args.insert(cmd.args.end(), {"-hide_banner", "-i", file.string()});
    auto run = process::run(std::move(cmd), std::chrono::seconds(60));
    return run ? run->err : std::string();
}

// The stand-in recogniser where the runtime's whisper-cli is looked for, beside a dummy model; the model's path.
inline fs::path install_fake_whisper(const fs::path& runtime) {
    fs::path model = runtime / "whisper/models/ggml-large-v3-q5_0.bin";
    fs::create_directories(model.parent_path());
    fs::create_symlink(kv::testing::bin_dir() / "korvane-fake-whisper", runtime / "whisper/whisper-cli");
    kv::testing::spit(model, "dummy model");
    return model;
}

// A private TMPDIR for the scratch folders, checked empty at the end of every test.
class ScratchCheck : public ::testing::Test {
protected:
    void TearDown() override {
        std::vector<std::string> left;
        // The test's own temporary folders (a state folder made after TMPDIR moved) go only after this.
        for (const auto& e : fs::directory_iterator(tmp))
            if (!e.path().filename().string().starts_with("korvane-test-")) left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << "scratch left: " << ::testing::PrintToString(left);
    }
    const fs::path& fixtures = fixture_dir();  // made before TMPDIR moves, so it outlives the test's folder
    kv::testing::TempDir dir;
    fs::path tmp = [this] {
        fs::create_directories(dir / "tmp");
        return dir / "tmp";
    }();
    kv::testing::EnvGuard tmp_env{"TMPDIR", tmp.string()};
    fs::path runtime = dir / "runtime";
};

}  // namespace kv::guestbot::test
