#include "guestbot/media_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "media.h"
#include "settings/prompts.h"
#include "state.h"
#include "testing/model_peers.h"
#include "fal/fal.h"

namespace kv::guestbot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::testing::ModelPeers;
using kv::testing::slurp;
using kv::testing::spit;
using test::ffmpeg_report;

// What ffprobe says of a clip: "<width>x<height> <seconds> <streams>", e.g. "64x480 15.0 video".
std::string shape_of(const std::string& bytes, const fs::path& dir) {
    fs::path file = dir / "probe.mp4";
    spit(file, bytes);
    process::Command cmd("ffprobe");
    cmd.args = {"-v", "error", "-show_entries", "stream=codec_type,width,height:format=duration", "-of", "json",
                file.string()};
    auto run = process::run(std::move(cmd), 60s);
    fs::remove(file);
    if (!run || !run->status.success()) return "unreadable";
    auto j = json::Json::parse(run->out);
    std::string size, streams;
    for (const auto& s : j["streams"]) {
        std::string type = s["codec_type"];
        streams += (streams.empty() ? "" : "+") + type;
        if (type == "video") size = std::to_string(s["width"].get<int>()) + "x" + std::to_string(s["height"].get<int>());
    }
    double seconds = std::stod(j["format"]["duration"].get<std::string>());
    char length[32];
    std::snprintf(length, sizeof length, "%.1f", seconds);
    return size + " " + length + " " + streams;
}

std::string mp4_url(const std::string& bytes) { return data_url(bytes, "video/mp4"); }

// The runtime's ffmpeg replaced by the stand-in, which hangs until it is killed.
struct HangingFfmpeg {
    HangingFfmpeg(const fs::path& runtime, const fs::path& pid_file) : hang("KV_FAKE_FFMPEG_HANG", pid_file.string()) {
        fs::path exe = runtime / "ffmpeg/node_modules/ffmpeg-static/ffmpeg";
        fs::create_directories(exe.parent_path());
        fs::create_symlink(kv::testing::bin_dir() / "korvane-fake-ffmpeg", exe);
    }
    kv::testing::EnvGuard hang;
};

// No ffmpeg in the runtime and none on the application's PATH.
struct NoFfmpeg {
    NoFfmpeg(const fs::path& empty) : saved(process::app_path()) {
        fs::create_directories(empty);
        process::set_app_path(empty.string());
    }
    ~NoFfmpeg() { process::set_app_path(saved); }
    std::optional<std::string> saved;
};

using MediaSteps = test::ScratchCheck;

TEST_F(MediaSteps, DarkFrames) {
    struct Row {
        const char* name;
        std::string picture;
        bool dark;
    } rows[] = {
        {"no bytes", "", true},
        {"black, full range", test::black_jpeg(), true},
        {"black, video range (luma 16)", test::limited_black_jpeg(), false},
        {"daylight", test::daylight_jpeg(), false},
        {"not a picture", "<html>refused</html>", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(frame_brightness(row.picture, runtime), row.dark);
    }
}

TEST(MediaText, LastLumaAndReportedLength) {
    EXPECT_EQ(last_yavg("lavfi.signalstats.YAVG=12.5\nlavfi.signalstats.YAVG=200.25\n"), 200.25);
    EXPECT_EQ(last_yavg("YAVG :=  3 trailing"), 3.0);
    EXPECT_EQ(last_yavg("YAVG=1.2.3"), std::nullopt);
    EXPECT_EQ(last_yavg("YAVG=abc"), std::nullopt);
    EXPECT_EQ(last_yavg("no luma here"), std::nullopt);

    EXPECT_EQ(reported_duration("  Duration: 01:02:03.50, start: 0.000000, bitrate: 5 kb/s"), 3723.5);
    EXPECT_EQ(reported_duration("Duration: 00:00:01.96,"), 1.96);
    EXPECT_EQ(reported_duration("Duration: N/A, bitrate: N/A"), std::nullopt);
    EXPECT_EQ(reported_duration("Duration: 00:01, start"), std::nullopt);
    EXPECT_EQ(reported_duration("Input #0, hls"), std::nullopt);
}

TEST(MediaText, FramesChosenForTheDescription) {
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> rows = {
        {0, {}}, {1, {0}}, {2, {0, 1}}, {3, {0, 1, 2}}, {5, {0, 2, 4}}, {12, {0, 6, 11}},
    };
    for (const auto& [n, chosen] : rows) EXPECT_EQ(chosen_frames(n), chosen) << n << " frames";
}

TEST(MediaText, ScratchFoldersNeverRepeat) {
    fs::path a = scratch_folder("образец"), b = scratch_folder("образец");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(a.filename().string().starts_with("образец-" + std::to_string(::getpid()) + "-"))
        << a.filename();
}

TEST_F(MediaSteps, SampleMotionIsCutScaledAndSilenced) {
    struct Row {
        const char* name;
        std::string sample;
        std::string shape;
    } rows[] = {
        {"40 s at 480 lines, with sound", mp4_url(test::clip(40, 64, 480, true, 5)), "64x480 15.0 video"},
        {"2 s at 1920 lines", mp4_url(test::clip(2, 32, 1920, false)), "12x720 2.0 video"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto prepared = prepare_sample_motion(row.sample, runtime);
        ASSERT_TRUE(prepared) << prepared.error();
        ASSERT_TRUE(prepared->starts_with("data:video/mp4;base64,"));
        EXPECT_EQ(shape_of(*data_url_payload(*prepared), dir.path()), row.shape);
    }
}

TEST_F(MediaSteps, SampleMotionRefusals) {
    struct Row {
        const char* name;
        std::string sample;
        std::string error;
    } rows[] = {
        {"no base64 marker", "https://example.invalid/clip.mp4", "образец пришёл не файлом — взять движение не из чего"},
        {"broken base64", "data:video/mp4;base64,@@@", "образец пришёл не файлом — взять движение не из чего"},
        {"1.96 s", mp4_url(test::clip(1.96, 32, 32, false, 25)),
         "ролик-образец короче двух секунд (2.0 с) — движения в нём не разглядеть"},
        {"not a clip", mp4_url("just text"), "не удалось узнать длину ролика-образца"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto prepared = prepare_sample_motion(row.sample, runtime);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), row.error);
    }
}

TEST_F(MediaSteps, MannerIsDescribedFromTheFirstMiddleAndLastFrame) {
    test::GuestState state;
    state.keys({{"ANTHROPIC_API_KEY", "sk-ant"}});
    ModelPeers peers;
    peers.anthropic.enqueue(ModelPeers::anthropic_text(" Handheld macro footage, soft side light. "));
    std::string sample = test::clip(5, 64, 48, false);

    auto manner = describe_sample_manner(mp4_url(sample), runtime);
    ASSERT_TRUE(manner) << manner.error();
    EXPECT_EQ(*manner, "Handheld macro footage, soft side light.");

    // The frames ffmpeg gives for these arguments, taken here the same way, chosen as first, middle and last.
    fs::path own = dir / "own";
    fs::create_directories(own);
    spit(own / "in.mp4", sample);
    test::ffmpeg_make(own / "f-%02d.jpg", {"-i", (own / "in.mp4").string(), "-vf", "fps=1,scale=768:-2", "-frames:v", "12"});
    std::vector<fs::path> frames;
    for (const auto& e : fs::directory_iterator(own))
        if (e.path().extension() == ".jpg") frames.push_back(e.path());
    std::sort(frames.begin(), frames.end());
    ASSERT_GE(frames.size(), 5u);

    auto requests = peers.anthropic.requests();
    ASSERT_EQ(requests.size(), 1u);
    json::Json body = json::Json::parse(requests[0].body);
    EXPECT_EQ(body["system"], prompt_text("образец.разбор"));
    json::Json content = body["messages"][0]["content"];
    ASSERT_EQ(content.size(), 4u);
    std::vector<std::size_t> picked = {0, frames.size() / 2, frames.size() - 1};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(content[i]["source"]["media_type"], "image/jpeg");
        EXPECT_EQ(base64_decode(content[i]["source"]["data"].get<std::string>()).value(), slurp(frames[picked[i]]))
            << "picture " << i;
    }
    EXPECT_EQ(content[3]["text"], "Опиши манеру этого ролика по кадрам.");
    ASSERT_EQ(state.spend().size(), 1u);
    EXPECT_EQ(state.spend()[0].note, "разбор образца");
}

TEST_F(MediaSteps, MannerRefusals) {
    test::GuestState state;  // no model keys
    auto none = describe_sample_manner("no marker", runtime);
    EXPECT_EQ(none.error(), "образец пришёл не файлом — разбирать нечего");
    auto text = describe_sample_manner(mp4_url("just text"), runtime);
    EXPECT_TRUE(text.error().starts_with("ffmpeg не вынул кадров: ")) << text.error();
    EXPECT_GT(text.error().size(), std::string("ffmpeg не вынул кадров: ").size());
    auto unanswered = describe_sample_manner(mp4_url(test::clip(2, 32, 32, false)), runtime);
    EXPECT_TRUE(unanswered.error().starts_with("манеру образца разобрать не вышло: ")) << unanswered.error();
}

TEST_F(MediaSteps, SourceSoundGoesUnderASilentRemake) {
    std::string remade = test::clip(3, 32, 32, false);
    std::string with_sound = test::clip(2, 32, 32, true);
    log::Capture lines;
    std::string mixed = restore_source_audio(mp4_url(with_sound), remade, runtime);
    // Cut to the shorter source (AAC frames may round it up a little), the remake's picture kept.
    std::string shape = shape_of(mixed, dir.path());
    EXPECT_TRUE(shape == "32x32 2.0 video+audio" || shape == "32x32 2.1 video+audio") << shape;
    EXPECT_TRUE(lines.lines().empty());

    struct Row {
        const char* name;
        std::string source;
        std::string remade;
    } unchanged[] = {
        {"the remake has sound already", mp4_url(with_sound), test::clip(2, 32, 32, true)},
        {"the source has no sound", mp4_url(test::clip(2, 32, 32, false)), remade},
        {"the source is no data URL", "https://example.invalid/v.mp4", remade},
    };
    for (const Row& row : unchanged) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(restore_source_audio(row.source, row.remade, runtime), row.remade);
    }
}

TEST_F(MediaSteps, AFailedMuxKeepsTheRemakeAndTellsTheOwner) {
    log::Capture lines;
    std::string broken = "not a video at all";
    EXPECT_EQ(restore_source_audio(mp4_url(test::clip(2, 32, 32, true)), broken, runtime), broken);
    auto said = lines.lines();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, log::Level::Info);
    EXPECT_TRUE(said[0].text.starts_with("звук исходника вернуть не вышло: ")) << said[0].text;
}

TEST_F(MediaSteps, WithoutFfmpeg) {
    // The fixtures first, while ffmpeg can still be found.
    std::string black = test::black_jpeg();
    fs::path with_sound = dir / "sound.mp4";
    spit(with_sound, test::clip(2, 32, 32, true));
    std::string sample = mp4_url(test::clip(2, 32, 32, false));

    NoFfmpeg gone(dir / "empty-path");
    EXPECT_FALSE(frame_brightness(black, runtime));
    EXPECT_FALSE(has_audio(with_sound, runtime));
    EXPECT_EQ(prepare_sample_motion(sample, runtime).error(), "не удалось узнать длину ролика-образца");
    EXPECT_EQ(describe_sample_manner(sample, runtime).error(), "ffmpeg не запустился: программа ffmpeg не найдена");
    std::string remade = "remade";
    EXPECT_EQ(restore_source_audio(mp4_url(slurp(with_sound)), remade, runtime), remade);
}

TEST_F(MediaSteps, AStuckFfmpegEndsLikeAFailedRun) {
    HangingFfmpeg stuck(runtime, dir / "ffmpeg.pid");
    std::string sample = mp4_url(test::clip(2, 32, 32, false));
    EXPECT_FALSE(frame_brightness(test::black_jpeg(), runtime, 200ms));
    EXPECT_EQ(prepare_sample_motion(sample, runtime, 200ms).error(), "не удалось узнать длину ролика-образца");
    EXPECT_EQ(describe_sample_manner(sample, runtime, 200ms).error(),
              "ffmpeg не вынул кадров: ffmpeg не завершилась за 200 мс");
    fs::path file = dir / "clip.mp4";
    spit(file, test::clip(2, 32, 32, true));
    EXPECT_FALSE(has_audio(file, runtime, 200ms));
}

TEST_F(MediaSteps, APlaylistSentAsAClipIsNeverOpened) {
    fs::path secret = test::local_secret_clip();
    fs::path list = dir / "list.mp4";
    spit(list, test::playlist_naming(secret));
    // Unguarded, ffmpeg follows the playlist to the local file and reports its sound stream.
    std::string unguarded = ffmpeg_report(list);
    ASSERT_NE(unguarded.find("Audio:"), std::string::npos) << unguarded;

    EXPECT_FALSE(has_audio(list, runtime));
    std::string sample = mp4_url(slurp(list));
    EXPECT_EQ(prepare_sample_motion(sample, runtime).error(), "не удалось узнать длину ролика-образца");
    auto manner = describe_sample_manner(sample, runtime);
    EXPECT_NE(manner.error().find("Format not on whitelist"), std::string::npos) << manner.error();
    std::string remade = test::clip(2, 32, 32, false);
    EXPECT_EQ(restore_source_audio(sample, remade, runtime), remade);
}

}  // namespace
}  // namespace kv::guestbot
