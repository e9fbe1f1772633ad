#include "processing/transcribe_inputs.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/process.h"
#include "processing/whisper.h"
#include "stand_ins.h"

namespace kv::processing {
namespace {

using test::Calls;
constexpr double kOpenEnd = std::numeric_limits<double>::max();

TEST(Chunks, PlannedByDuration) {
    struct Case { double duration; std::vector<AudioChunk> chunks; };
    const fs::path in = "/m/mic.16k.wav";
    for (const Case& c : std::vector<Case>{
             {600.0, {{"/m/mic.16k.mp3", 0, true}}},
             {600.05, {{"/m/mic.16k.part0.mp3", 0, true}, {"/m/mic.16k.part1.mp3", 600, true}}},
             {1800.0, {{"/m/mic.16k.part0.mp3", 0, true}, {"/m/mic.16k.part1.mp3", 600, true},
                       {"/m/mic.16k.part2.mp3", 1200, true}}},
         }) {
        SCOPED_TRACE(c.duration);
        EXPECT_EQ(plan_chunks(in, c.duration), c.chunks);
    }
    EXPECT_EQ(plan_chunks(in, 1800.5).size(), 4u);
    // The mixed recording is never cut onto itself.
    EXPECT_EQ(plan_chunks("/m/meeting.mp3", 300), (std::vector<AudioChunk>{{"/m/meeting.part0.mp3", 0, true}}));
}

TEST(Chunks, NumbersInShortestForm) {
    for (auto [value, text] : std::vector<std::pair<double, std::string>>{
             {0, "0"}, {600, "600"}, {1200, "1200"}, {87000, "87000"}, {0.5, "0.5"}}) {
        EXPECT_EQ(shortest_number(value), text);
    }
}

TEST(FfmpegOutput, Duration) {
    struct Case { std::string err; std::optional<double> seconds; };
    for (const Case& c : std::vector<Case>{
             {"Input #0, wav\n  Duration: 00:20:01.50, bitrate: 256 kb/s\n", 1201.5},
             {"  Duration: 01:00:00.00, start: 0\n", 3600.0},
             {"  Duration: N/A, start: 0\n", std::nullopt},
             {"  Duration: 00:10, start: 0\n", std::nullopt},
             {"x.wav: No such file or directory\n", std::nullopt},
         }) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(parse_duration(c.err), c.seconds);
    }
}

TEST(FfmpegOutput, PeakLevelAndSilence) {
    EXPECT_EQ(parse_max_volume("[Parsed_volumedetect_0] mean_volume: -50.1 dB\n"
                               "[Parsed_volumedetect_0] max_volume: loud dB\n"
                               "[Parsed_volumedetect_0] max_volume: -40.0 dB\n"
                               "[Parsed_volumedetect_0] max_volume: -52.3 dB\n"),
              -40.0);
    EXPECT_EQ(parse_max_volume("no level\n"), std::nullopt);
    EXPECT_FALSE(is_silent_level(-40.0));
    EXPECT_TRUE(is_silent_level(-52.3));
    EXPECT_TRUE(is_silent_level(-std::numeric_limits<double>::infinity()));

    EXPECT_EQ(parse_silence_intervals("[silencedetect] silence_start: 9.9\n"
                                      "[silencedetect] silence_end: 12.1 | silence_duration: 2.2\n"
                                      "[silencedetect] silence_end: 14 | silence_duration: 2\n"
                                      "[silencedetect] silence_start: x\n"
                                      "[silencedetect] silence_end: 20 | silence_duration: 1\n"
                                      "[silencedetect] silence_start: 30.5\r\n"),
              (std::vector<SilenceInterval>{{9.9, 12.1}, {30.5, kOpenEnd}}));
}

TEST(Silence, PiecesInsideWithTolerance) {
    std::vector<SilenceInterval> silence{{9.9, 12.1}};
    EXPECT_TRUE(lies_on_silence({10.0, 12.0, "x"}, silence));
    EXPECT_TRUE(lies_on_silence({9.75, 12.25, "x"}, silence));
    EXPECT_FALSE(lies_on_silence({10.0, 12.5, "x"}, silence));
    EXPECT_FALSE(lies_on_silence({9.6, 11.0, "x"}, silence));
    // A silence still running at the end of the chunk swallows everything that starts in it.
    EXPECT_TRUE(lies_on_silence({30.4, 1e9, "x"}, {{30.5, kOpenEnd}}));
}

Segment seg(double start, std::string text, std::string speaker = "собеседники") {
    return {start, start + 1, std::move(speaker), std::move(text)};
}

TEST(Cleaning, ArtefactPhrases) {
    ASSERT_EQ(artefact_phrases().size(), 12u);
    EXPECT_EQ(artefact_phrases()[3], "amara.org");
    EXPECT_EQ(artefact_phrases()[8], "dimatorzok");
    for (const char* text : {" Продолжение следует...", "Субтитры сделал DimaTorzok", "Субтитры подготовлены Amara.org",
                             "Thanks for watching!", "ПОДПИСЫВАЙТЕСЬ НА КАНАЛ", "Sous-titrage ST' 501",
                             "Редактор субтитров А.Синецкая", "   ", ""}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(order_and_clean({seg(0, text)}).empty());
    }
    EXPECT_EQ(order_and_clean({seg(0, " Продолжим")}).size(), 1u);
}

TEST(Cleaning, SortedStablyAndRepeatsCut) {
    std::vector<Segment> in{seg(5, "дальше"), seg(1, " Да "), seg(2, "да"), seg(3, "ДА"), seg(4, "другое"),
                            seg(4.5, "да"), seg(5, "дальше", "микрофон")};
    std::vector<Segment> out = order_and_clean(in);
    EXPECT_EQ(out, (std::vector<Segment>{seg(1, " Да "), seg(2, "да"), seg(4, "другое"), seg(4.5, "да"),
                                         seg(5, "дальше"), seg(5, "дальше", "микрофон")}));
}

// An engine scripted per chunk name; records what it was given.
struct ScriptedEngine : Transcriber {
    std::map<std::string, Pieces> answers;
    std::vector<fs::path> given;
    Pieces transcribe(const fs::path& file) override {
        given.push_back(file);
        for (const auto& [needle, answer] : answers)
            if (file.string().find(needle) != std::string::npos) return answer;
        return std::vector<TimedPiece>{};
    }
    std::string name() const override { return "scripted"; }
};

class Driver : public ::testing::Test {
protected:
    Driver() {
        env.install_fake_ffmpeg();
        fs::create_directories(env / "m");
        testing::spit(input, "wav");
    }
    // Rules of the stand-in ffmpeg: needle, exit, standard error, output size.
    void rules(const std::string& text) {
        testing::spit(env / "rules", text);
        rules_env.emplace("KV_FAKE_FFMPEG_RULES", (env / "rules").string());
    }
    std::string probe_rule(const std::string& duration) {
        return "=-i\\x1f" + input.string() + "\t1\tInput #0\\n  Duration: " + duration + ", start: 0\\n\t\n";
    }

    test::StandIns env;
    fs::path input = env / "m/mic.16k.wav";
    std::optional<testing::EnvGuard> rules_env;
};

TEST_F(Driver, CutsEveryChunkFirstThenSkipsTheSilentOne) {
    ScriptedEngine engine;
    log::Capture capture;
    // The first chunk is silent, the second just loud enough: only it reaches the engine.
    rules(probe_rule("00:10:00.05") +
          "part0.mp3\\x1f-af\\x1fvolumedetect\t0\t max_volume: -52.3 dB\\n\t\n"
          "part1.mp3\\x1f-af\\x1fvolumedetect\t0\t max_volume: -40.0 dB\\n\t\n"
          "silencedetect\t0\t silence_start: 3.0\\n silence_end: 6.0\\n\t\n");
    engine.answers["part1"] = std::vector<TimedPiece>{{1.0, 2.0, " Привет"}, {3.5, 5.0, " эхо"}, {6.0, 7.0, "  "}};
    auto segments = transcribe_inputs({TrackInput{recorder::TrackKind::system, input}}, engine);
    ASSERT_TRUE(segments.has_value()) << segments.error().message();
    EXPECT_EQ(*segments, (std::vector<Segment>{{601.0, 602.0, "собеседники", " Привет"}}));
    EXPECT_EQ(engine.given, (std::vector<fs::path>{env / "m/mic.16k.part1.mp3"}));

    Calls calls = env.ffmpeg_calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-i", input.string()}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"-v", "error", "-y", "-ss", "0", "-i", input.string(), "-t", "600",
                                                 "-ac", "1", "-c:a", "libmp3lame", "-b:a", "32k",
                                                 (env / "m/mic.16k.part0.mp3").string()}));
    EXPECT_EQ(calls[2][4], "600");
    EXPECT_EQ(calls[3], (std::vector<std::string>{"-v", "info", "-i", (env / "m/mic.16k.part0.mp3").string(), "-af",
                                                 "volumedetect", "-f", "null", "-"}));
    EXPECT_EQ(calls.back()[5], "silencedetect=n=-45dB:d=1.5");
    EXPECT_FALSE(fs::exists(env / "m/mic.16k.part0.mp3"));
    EXPECT_FALSE(fs::exists(env / "m/mic.16k.part1.mp3"));
    EXPECT_TRUE(fs::exists(input));

    std::vector<std::string> texts;
    for (const auto& l : capture.lines("korvane_pipeline::transcribe")) texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "кусок " + (env / "m/mic.16k.part0.mp3").string() + " — тишина, не отправляю",
                         "выбрасываю реплику на тишине: эхо"}));
}

TEST_F(Driver, ShortInputIsOneChunkWithoutSeekOrLimit) {
    rules(probe_rule("00:10:00.00"));
    ScriptedEngine engine;
    auto done = transcribe_inputs({TrackInput{recorder::TrackKind::system, input}}, engine);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    Calls calls = env.ffmpeg_calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1], (std::vector<std::string>{"-v", "error", "-y", "-i", input.string(), "-ac", "1", "-c:a",
                                                 "libmp3lame", "-b:a", "32k", (env / "m/mic.16k.mp3").string()}));
}

TEST_F(Driver, EqualStartsKeepTheInputOrder) {
    fs::path other = env / "m/system.16k.wav";
    testing::spit(other, "wav");
    rules(probe_rule("00:00:10.00") + "=-i\\x1f" + other.string() + "\t1\t  Duration: 00:00:10.00, x\\n\t\n");
    ScriptedEngine engine;
    engine.answers["mic.16k.mp3"] = std::vector<TimedPiece>{{1.0, 2.0, "раз"}};
    engine.answers["system.16k.mp3"] = std::vector<TimedPiece>{{1.0, 2.0, "два"}, {0.5, 0.9, "ноль"}};
    auto segments = transcribe_inputs({TrackInput{recorder::TrackKind::system, input},
                                       TrackInput{recorder::TrackKind::system, other}},
                                      engine);
    ASSERT_TRUE(segments.has_value());
    ASSERT_EQ(segments->size(), 3u);
    EXPECT_EQ((*segments)[0].text, "ноль");
    EXPECT_EQ((*segments)[1].text, "раз");
    EXPECT_EQ((*segments)[2].text, "два");
}

TEST_F(Driver, Failures) {
    ScriptedEngine engine;
    std::vector<TrackInput> inputs{TrackInput{recorder::TrackKind::mic, input}};
    rules(probe_rule("N/A"));
    EXPECT_EQ(transcribe_inputs(inputs, engine).error().message(),
              "ffmpeg: не узнать длительность " + input.string());

    rules(probe_rule("00:20:00.00") + "part1.mp3\t1\t\t\n");
    EXPECT_EQ(transcribe_inputs(inputs, engine).error().message(), "ffmpeg: причина неизвестна");
    EXPECT_TRUE(fs::exists(env / "m/mic.16k.part0.mp3"));  // cut before the failure: left for the next run
    EXPECT_TRUE(engine.given.empty());

    rules(probe_rule("00:05:00.00"));
    engine.answers["mic"] = std::unexpected(TranscribeError{TranscribeError::Kind::Service, "ответ 500"});
    EXPECT_EQ(transcribe_inputs(inputs, engine).error().message(), "сервис распознавания: ответ 500");
}

// Real ffmpeg on a generated tone, twenty silent minutes and a tone again, through the stand-in whisper-cli.
TEST(DriverWithFfmpeg, TwentyMinutesGiveThreeChunksAndTheSilentOneIsSkipped) {
    if (!process::find_program("ffmpeg", process::app_path())) GTEST_SKIP() << "ffmpeg is not installed";
    test::StandIns env;
    env.install_fake_whisper({"ggml-large-v3.bin"});
    env.meetings_language("ru");
    fs::create_directories(env / "m");
    fs::path input = env / "m/system.16k.wav";
    process::Command make("ffmpeg");
    make.arg("-v").arg("error").arg("-f").arg("lavfi").arg("-i")
        .arg("aevalsrc=0.5*sin(2*PI*440*t)*(lt(t\\,20)+gte(t\\,1200)):s=8000:d=1205").arg(input.string());
    auto made = run_to_end(std::move(make));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_TRUE(made->status.success()) << made->err;

    env.answer("part0", R"({"transcription": [{"offsets": {"from": 1000, "to": 2500}, "text": " Начнём"},
                                             {"offsets": {"from": 100000, "to": 102000}, "text": " Призрак"}]})");
    env.answer("part2", R"({"transcription": [{"offsets": {"from": 500, "to": 2000}, "text": " Закончим"}]})");
    auto engine = WhisperTranscriber::find(env.runtime());
    ASSERT_TRUE(engine);
    log::Capture capture;
    auto segments = transcribe_inputs({TrackInput{recorder::TrackKind::system, input}}, *engine);
    ASSERT_TRUE(segments.has_value()) << segments.error().message();
    EXPECT_EQ(*segments, (std::vector<Segment>{{1.0, 2.5, "собеседники", " Начнём"},
                                               {1200.5, 1202.0, "собеседники", " Закончим"}}));
    Calls whisper = env.whisper_calls();
    ASSERT_EQ(whisper.size(), 2u);
    EXPECT_NE(whisper[0][3].find("part0"), std::string::npos);
    EXPECT_NE(whisper[1][3].find("part2"), std::string::npos);

    std::vector<std::string> texts;
    for (const auto& l : capture.lines("korvane_pipeline::transcribe")) texts.push_back(l.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "кусок " + (env / "m/system.16k.part1.mp3").string() + " — тишина, не отправляю"),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "выбрасываю реплику на тишине: Призрак"), texts.end());
    for (int n = 0; n < 3; ++n) EXPECT_FALSE(fs::exists(env / ("m/system.16k.part" + std::to_string(n) + ".mp3")));
}

}  // namespace
}  // namespace kv::processing
