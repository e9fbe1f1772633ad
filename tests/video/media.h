#pragma once
// Media for the assembly and voice tests: short takes and tones made by the real ffmpeg, what ffprobe says of a
// file, and the stand-in ffmpeg put where video production looks for one.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "ffmpeg/fake_ffmpeg_log.h"
#include "testing/fake_http.h"
#include "testing/testing.h"
#include "video/assembly.h"

namespace kv::video_test {

namespace fs = std::filesystem;

inline process::Output run_tool(const std::string& program, std::vector<std::string> args) {
    process::Command cmd(program);
    cmd.args = std::move(args);
    auto out = process::run(std::move(cmd), std::chrono::minutes(2));
    EXPECT_TRUE(out) << program << ": " << out.error().message();
    if (!out) return {};
    EXPECT_TRUE(out->status.success()) << program << ": " << out->err;
    return *out;
}

// A test picture of the size, frame rate and length, as a video model might deliver it.
inline fs::path make_take(const fs::path& file, int width, int height, double seconds, int rate = 24) {
    run_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" +
                            std::to_string(rate),
                        "-t", std::to_string(seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264", file.string()});
    return file;
}

// An MP3 tone of the length; `id3` false starts the file with an MPEG frame header instead of a tag.
inline std::string make_mp3(const fs::path& dir, double seconds, bool id3 = true) {
    fs::path file = dir / ("tone-" + std::to_string(seconds) + (id3 ? "" : "-bare") + ".mp3");
    std::vector<std::string> args{"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=" +
                                  std::to_string(seconds), "-c:a", "libmp3lame", "-b:a", "64k"};
    if (!id3) args.insert(args.end(), {"-id3v2_version", "0", "-write_xing", "0"});
    args.push_back(file.string());
    run_tool("ffmpeg", args);
    return kv::testing::slurp(file);
}

// A stand-in ElevenLabs for tests that need a voice but not its requests: every line is spoken as one tone.
inline void speak_every_line_as_tone(kv::testing::FakeHttpServer& eleven, const fs::path& dir, double seconds = 1) {
    eleven.set_handler([tone = make_mp3(dir, seconds)](const kv::testing::RecordedRequest&) {
        return kv::testing::FakeResponse{200, {{"content-type", "audio/mpeg"}}, tone};
    });
}

struct Probe {
    std::string video_codec, pix_fmt, rate, audio_codec;
    int width = 0, height = 0;
    double duration = 0;
};

inline Probe probe(const fs::path& file) {
    auto out = run_tool("ffprobe", {"-v", "error", "-show_entries",
                                    "stream=codec_type,codec_name,pix_fmt,width,height,r_frame_rate:format=duration",
                                    "-of", "json", file.string()});
    Probe p;
    auto j = nlohmann::json::parse(out.out, nullptr, false);
    if (j.is_discarded()) return p;
    for (const auto& s : j.value("streams", nlohmann::json::array())) {
        if (s.value("codec_type", "") == "video") {
            p.video_codec = s.value("codec_name", "");
            p.pix_fmt = s.value("pix_fmt", "");
            p.rate = s.value("r_frame_rate", "");
            p.width = s.value("width", 0);
            p.height = s.value("height", 0);
        } else if (s.value("codec_type", "") == "audio") {
            p.audio_codec = s.value("codec_name", "");
        }
    }
    p.duration = std::stod(j["format"].value("duration", "0"));
    return p;
}

// The stand-in ffmpeg (logging every start) where find_ffmpeg looks first; beside it an ffprobe that cannot tell
// a duration.
struct FakeFfmpeg {
    kv::testing::TempDir runtime;
    kv::testing::EnvGuard runtime_env{"KORVANE_RUNTIME", runtime.path().string()};
    fs::path exe = runtime / "ffmpeg/node_modules/ffmpeg-static/ffmpeg";
    fs::path log = runtime / "argv.log";
    kv::testing::EnvGuard log_env{"KV_FAKE_FFMPEG_LOG", log.string()};
    FakeFfmpeg() {
        fs::create_directories(exe.parent_path());
        fs::copy_file(kv::testing::bin_dir() / "korvane-fake-ffmpeg", exe);
        kv::testing::spit(exe.parent_path() / "ffprobe", "#!/bin/sh\necho N/A\n");
        fs::permissions(exe.parent_path() / "ffprobe", fs::perms::owner_all);
    }
    // Each start's arguments; the log starts afresh.
    std::vector<std::vector<std::string>> starts() { return kv::testing::take_fake_ffmpeg_starts(log); }
};

// A small clip frame while it lives: for tests whose subject is the shoot's course, not its picture, since every
// render encodes each frame of it.
struct SmallClipFrame {
    ClipFrame before = set_clip_frame(ClipFrame{.width = 180, .height = 320});
    ~SmallClipFrame() { set_clip_frame(before); }
    SmallClipFrame() = default;
    SmallClipFrame(const SmallClipFrame&) = delete;
    SmallClipFrame& operator=(const SmallClipFrame&) = delete;
};

// The real ffmpeg and ffprobe from PATH: no runtime folder holds one.
struct RealFfmpeg {
    kv::testing::TempDir runtime;
    kv::testing::EnvGuard runtime_env{"KORVANE_RUNTIME", runtime.path().string()};
};

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kv::video_test
