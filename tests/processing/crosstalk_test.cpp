#include "processing/crosstalk.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/process.h"
#include "processing/transcriber.h"
#include "stand_ins.h"

namespace kv::processing {
namespace {

constexpr double kSilent = -std::numeric_limits<double>::infinity();

TEST(CrossTalkLevels, ParsedFromFfmpegOutput) {
    auto values = parse_rms_levels("frame:0    pts:0       pts_time:0\n"
                                   "lavfi.astats.Overall.RMS_level=-20.5\n"
                                   "lavfi.astats.Overall.RMS_level=-inf\n"
                                   "lavfi.astats.Overall.RMS_level= -30 \r\n"
                                   "lavfi.astats.Overall.RMS_level=noise\n"
                                   "x RMS_level=-12RMS_level=-99\n"
                                   "lavfi.astats.Overall.RMS_level=INF");
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(values[0], -20.5);
    EXPECT_EQ(values[1], kSilent);
    EXPECT_EQ(values[2], -30.0);
    EXPECT_EQ(values[3], kSilent);
    EXPECT_EQ(values[4], -12.0);
    EXPECT_EQ(values[5], std::numeric_limits<double>::infinity());
}

TEST(CrossTalkLevels, FramesPlacedInHalfSecondWindowsByTheirTimes) {
    auto frame = [](double t, std::string level) {
        return fmt::format("frame:0    pts:0       pts_time:{}\nlavfi.astats.Overall.RMS_level={}\n", t, level);
    };
    // Quarter-second frames: a window's level is the RMS of its samples, silence counted in it.
    auto quarter = window_levels(frame(0, "-10") + frame(0.25, "-10") + frame(0.5, "-inf") + frame(0.75, "-20"), 0.5);
    ASSERT_EQ(quarter.size(), 2u);
    EXPECT_NEAR(quarter[0], -10.0, 1e-9);
    EXPECT_NEAR(quarter[1], 10 * std::log10(0.01 / 2), 1e-9);
    // Frames straddling a window count by the part inside it; a window of silence or of unread values is silent.
    auto straddling = window_levels(frame(0, "-10") + frame(0.4, "-30") + frame(0.8, "nan") + frame(1.2, "-inf"), 0.5);
    ASSERT_EQ(straddling.size(), 4u);
    EXPECT_NEAR(straddling[0], 10 * std::log10((0.4 * 0.1 + 0.1 * 0.001) / 0.5), 1e-9);
    EXPECT_NEAR(straddling[1], -30.0, 1e-9);  // 0.3 s of the second frame; the nan frame adds nothing
    EXPECT_EQ(straddling[2], kSilent);
    EXPECT_EQ(straddling[3], kSilent);
    // Without frame times each value stands for one window.
    EXPECT_EQ(window_levels("lavfi.astats.Overall.RMS_level=-5\nlavfi.astats.Overall.RMS_level=-6\n", 0.5),
              (std::vector<double>{-5, -6}));
    EXPECT_TRUE(window_levels("", 0.5).empty());
}

TEST(CrossTalkWords, SetsOfLongWords) {
    using Words = std::set<std::string>;
    EXPECT_EQ(word_set("Давайте начнём встречу"), (Words{"давайте", "начнём", "встречу"}));
    EXPECT_EQ(word_set("давайте, начнём!"), (Words{"давайте", "начнём"}));
    EXPECT_EQ(word_set("да, да, нет"), Words{"нет"});
    EXPECT_EQ(word_set("да, да"), Words{});
    EXPECT_EQ(word_set("Ёлка ЕЛКА 2024-й x²³"), (Words{"ёлка", "елка", "2024", "x²³"}));
}

Segment seg(double start, double end, std::string speaker, std::string text) {
    return {start, end, std::move(speaker), std::move(text)};
}

// Two speakers with constant levels over 100 s.
LevelMap levels(double x_db, double y_db) {
    return {{"X", {std::vector<double>(200, x_db), 0.5}}, {"Y", {std::vector<double>(200, y_db), 0.5}}};
}

TEST(CrossTalk, PairsByTimeWordsAndLevel) {
    const std::string words = "один два три четыре пять шесть семь восемь девять десять";
    struct Case {
        const char* name;
        Segment a, b;
        LevelMap levels;
        std::size_t kept;
    };
    for (const Case& c : std::vector<Case>{
             {"gap of exactly 2.0 s", seg(10, 11, "X", "давайте начнём"), seg(13, 14, "Y", "давайте начнём"),
              levels(-20, -30), 1},
             {"gap of 2.01 s", seg(10, 11, "X", "давайте начнём"), seg(13.01, 14, "Y", "давайте начнём"),
              levels(-20, -30), 2},
             {"7 of 10 words", seg(10, 11, "X", words), seg(10, 11, "Y", "один два три четыре пять шесть семь"),
              levels(-20, -30), 1},
             {"6 of 10 words", seg(10, 11, "X", words),
              seg(10, 11, "Y", "один два три четыре пять шесть одиннадцать двенадцать тринадцать сорок"),
              levels(-20, -30), 2},
             {"6.0 dB apart", seg(10, 11, "X", "давайте начнём"), seg(10, 11, "Y", "давайте начнём"),
              levels(-20, -26), 2},
             {"6.5 dB apart", seg(10, 11, "X", "давайте начнём"), seg(10, 11, "Y", "давайте начнём"),
              levels(-20, -26.5), 1},
             {"same speaker", seg(10, 11, "X", "давайте начнём"), seg(10, 11, "X", "давайте начнём"),
              levels(-20, -40), 2},
             {"short words only", seg(10, 11, "X", "да, да"), seg(10, 11, "Y", "да, да"), levels(-20, -40), 2},
             {"no levels at all", seg(10, 11, "X", "давайте начнём"), seg(10, 11, "Y", "давайте начнём"), {}, 2},
             {"zero-length segment has no mean", seg(10, 10, "X", "давайте начнём"),
              seg(10, 11, "Y", "давайте начнём"), levels(-20, -40), 2},
             {"beyond the series", seg(150, 151, "X", "давайте начнём"), seg(150, 151, "Y", "давайте начнём"),
              levels(-20, -40), 2},
             {"silent windows only", seg(10, 11, "X", "давайте начнём"), seg(10, 11, "Y", "давайте начнём"),
              levels(-20, kSilent), 2},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(remove_crosstalk({c.a, c.b}, c.levels).size(), c.kept);
    }
    // The quieter one goes, whichever position it holds.
    EXPECT_EQ(remove_crosstalk({seg(1, 2, "X", "давайте начнём"), seg(1, 2, "Y", "давайте начнём")}, levels(-40, -20)),
              (std::vector<Segment>{seg(1, 2, "Y", "давайте начнём")}));
}

TEST(CrossTalk, MeanOfTheCoveredWindows) {
    LevelMap map{{"X", {{-10, -20, -30, kSilent, -50}, 0.5}}};
    EXPECT_EQ(mean_level(seg(0.1, 0.2, "X", ""), map), -10.0);
    EXPECT_EQ(mean_level(seg(0.0, 1.5, "X", ""), map), -20.0);
    EXPECT_EQ(mean_level(seg(1.0, 9.0, "X", ""), map), -40.0);  // cut to the series, minus infinity left out
    EXPECT_EQ(mean_level(seg(-3.0, 0.4, "X", ""), map), -10.0);
    EXPECT_EQ(mean_level(seg(0.0, 1.0, "Z", ""), map), std::nullopt);
}

TEST(CrossTalk, RemovedSegmentsStillRemoveOthers) {
    LevelMap map{{"X", {{-20, -20, -40, -40}, 0.5}}, {"Y", {{-30, -30, -30, -30}, 0.5}}};
    // a: X at -20, b: Y at -30, c: X at -40, all overlapping with the same words.
    std::vector<Segment> in{seg(0, 1, "X", "общие слова встречи"), seg(0, 2, "Y", "общие слова встречи"),
                            seg(1, 2, "X", "общие слова встречи")};
    EXPECT_EQ(remove_crosstalk(in, map), std::vector<Segment>{in[0]});
}

TEST(CrossTalkWithFfmpeg, LevelsOfAGeneratedTrackLieAtTheirTimes) {
    if (!process::find_program("ffmpeg", process::app_path())) GTEST_SKIP() << "ffmpeg is not installed";
    test::StandIns env;
    fs::path track = env / "mic.16k.wav";
    // Four seconds, a tone at half scale from 1.5 s to 2.5 s only.
    process::Command make("ffmpeg");
    make.arg("-v").arg("error").arg("-f").arg("lavfi").arg("-i")
        .arg("aevalsrc=0.5*sin(2*PI*440*t)*between(t\\,1.5\\,2.5):s=16000:d=4").arg(track.string());
    ASSERT_TRUE(run_to_end(std::move(make)).has_value());

    LevelMap map = measure_speaker_levels({{"микрофон", env / "missing.wav"}, {"микрофон", track}});
    ASSERT_EQ(map.size(), 1u);
    const LevelSeries& series = map.at("микрофон");
    ASSERT_EQ(series.window, 0.5);
    // One value per half second, not one per decoded frame (31 of them); the last frame's length is not
    // reported, so one window more may follow the end.
    ASSERT_GE(series.values.size(), 8u);
    ASSERT_LE(series.values.size(), 9u);
    for (std::size_t k : {0u, 1u, 6u, 7u}) EXPECT_EQ(series.values[k], kSilent) << k;
    EXPECT_NEAR(series.values[3], -9.0, 0.5);  // a sine at half scale
    EXPECT_NEAR(series.values[4], -9.0, 0.5);
    EXPECT_NEAR(*mean_level(seg(1.6, 2.4, "микрофон", ""), map), -9.0, 0.5);
    EXPECT_EQ(mean_level(seg(0.0, 1.0, "микрофон", ""), map), std::nullopt);
    EXPECT_EQ(mean_level(seg(3.0, 4.0, "микрофон", ""), map), std::nullopt);

    // An ffmpeg that cannot be started gives an empty series.
    testing::spit(env.runtime() / "ffmpeg/node_modules/ffmpeg-static/ffmpeg", "not a program");
    EXPECT_EQ(rms_levels(track), (LevelSeries{{}, 0.5}));
}

}  // namespace
}  // namespace kv::processing
