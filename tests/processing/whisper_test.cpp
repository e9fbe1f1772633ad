#include "processing/whisper.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "stand_ins.h"

namespace kv::processing {
namespace {

using test::Calls;

TEST(WhisperThreads, AllProcessorsButOne) {
    struct Case { std::optional<unsigned> processors; unsigned threads; };
    for (Case c : {Case{8, 7}, Case{2, 1}, Case{1, 1}, Case{std::nullopt, 4}}) {
        SCOPED_TRACE(c.processors.value_or(0));
        EXPECT_EQ(whisper_threads(c.processors), c.threads);
    }
    ASSERT_TRUE(available_processors().has_value());
    EXPECT_GE(*available_processors(), 1u);
}

TEST(WhisperLanguage, DetectionOutput) {
    struct Case { std::string output; std::string language; };
    for (const Case& c : std::vector<Case>{
             {"whisper_full: auto-detected language: de (p = 0.91)\n", "de"},
             {"detected language:\tpt\n", "pt"},
             {"nothing of the kind", "ru"},
             {"auto-detected language: german (p = 0.5)", "ru"},  // six bytes is no language code
             {"auto-detected language:   ", "ru"},
             {"auto-detected language: yue", "yue"},
         }) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(detected_language(c.output), c.language);
    }
}

TEST(WhisperJson, PiecesInMillisecondsAndIncompleteElementsSkipped) {
    auto pieces = read_whisper_json(R"({"transcription": [
        {"offsets": {"from": 0, "to": 1500}, "text": " Добрый день"},
        {"offsets": {"from": 1500}, "text": " без конца"},
        {"offsets": {"from": 2000.5, "to": 2500}, "text": 7},
        {"offsets": {"from": 3000, "to": 4250.0}, "text": "ещё"}]})");
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(*pieces, (std::vector<TimedPiece>{{0.0, 1.5, " Добрый день"}, {3.0, 4.25, "ещё"}}));

    EXPECT_EQ(read_whisper_json(R"({"result": {}})").value(), std::vector<TimedPiece>{});
    EXPECT_EQ(read_whisper_json(R"({"transcription": {}})").value(), std::vector<TimedPiece>{});
    auto broken = read_whisper_json("{\"transcription\": [");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().message().starts_with("сервис распознавания: непонятный ответ: ")) << broken.error().message();
}

TEST(WhisperVad, NewestSileroModelBesideTheModel) {
    testing::TempDir dir;
    for (const char* name : {"ggml-large-v3.bin", "ggml-silero-v5.1.2.bin", "ggml-silero-v6.2.0.bin", "silero-v5.bin",
                             "ggml-silero-v7.txt"})
        testing::spit(dir / name, "x");
    EXPECT_EQ(find_vad_model(dir / "ggml-large-v3.bin"), dir / "ggml-silero-v6.2.0.bin");
    fs::remove(dir / "ggml-silero-v5.1.2.bin");
    fs::remove(dir / "ggml-silero-v6.2.0.bin");
    EXPECT_EQ(find_vad_model(dir / "ggml-large-v3.bin"), std::nullopt);
    EXPECT_EQ(find_vad_model(dir / "missing/model.bin"), std::nullopt);
}

TEST(WhisperLastLine, OnlyTheLineBreakGoes) {
    struct Case { std::string bytes; std::optional<std::string> line; };
    for (const Case& c : std::vector<Case>{
             {"", std::nullopt},
             {"first\nsecond\n", "second"},
             {"first\r\n  second  \r\n", "  second  "},
             {"a\nno break", "no break"},
             {"a\n\n", ""},
             {"bad \xff\n", "bad \xEF\xBF\xBD"},
         }) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(last_stderr_line(c.bytes), c.line);
    }
}

class LocalEngine : public ::testing::Test {
protected:
    LocalEngine() {
        env.install_fake_ffmpeg();
        env.install_fake_whisper({"ggml-large-v3-turbo-q5_0.bin"});
        fs::create_directories(env / "m");
        testing::spit(chunk, "mp3");
    }
    std::unique_ptr<WhisperTranscriber> engine() {
        auto e = WhisperTranscriber::find(env.runtime());
        EXPECT_TRUE(e);
        return e;
    }
    std::vector<std::string> expected_run(const WhisperTranscriber& e, const std::string& language) const {
        return {"-m", e.model.string(), "-f", (env / "m/mic.16k.part3.whisper.wav").string(), "-t",
                std::to_string(e.threads), "-l", language, "-mc", "0", "-sns", "-oj", "-of",
                (env / "m/mic.16k.part3.whisper").string()};
    }

    test::StandIns env;
    fs::path chunk = env / "m/mic.16k.part3.mp3";
};

TEST_F(LocalEngine, FindsTheOnlyModelAndRunsWhisperWithTheMeetingLanguage) {
    log::Capture capture;
    env.meetings_language("  en ");
    env.answer("part3", R"({"transcription": [{"offsets": {"from": 0, "to": 1500}, "text": " Hello"}]})");
    auto e = engine();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->model, env.runtime() / "whisper/models/ggml-large-v3-turbo-q5_0.bin");
    EXPECT_EQ(e->threads, whisper_threads(available_processors()));
    EXPECT_EQ(e->name(), "whisper.cpp");

    auto pieces = e->transcribe(chunk);
    ASSERT_TRUE(pieces.has_value()) << pieces.error().message();
    EXPECT_EQ(*pieces, (std::vector<TimedPiece>{{0.0, 1.5, " Hello"}}));

    Calls ffmpeg = env.ffmpeg_calls();
    ASSERT_EQ(ffmpeg.size(), 1u);
    EXPECT_EQ(ffmpeg[0], (std::vector<std::string>{"-v", "error", "-y", "-i", chunk.string(), "-ar", "16000", "-ac", "1",
                                                   (env / "m/mic.16k.part3.whisper.wav").string()}));
    EXPECT_EQ(env.whisper_calls(), Calls{expected_run(*e, "en")});
    EXPECT_FALSE(fs::exists(env / "m/mic.16k.part3.whisper.wav"));
    EXPECT_FALSE(fs::exists(env / "m/mic.16k.part3.whisper.json"));

    auto lines = capture.lines("korvane_pipeline::transcribe");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "расшифровка моделью ggml-large-v3-turbo-q5_0.bin");
    EXPECT_EQ(lines[1].text, "язык встречи назначен: en");
}

TEST_F(LocalEngine, AutoIsDetectedOnceAndOtherSpellingsPassOnUnchanged) {
    testing::spit(env.runtime() / "whisper/models/ggml-silero-v5.1.2.bin", "vad");
    testing::spit(env.runtime() / "whisper/models/ggml-silero-v6.2.0.bin", "vad");
    {
        log::Capture capture;
        env.meetings_language("auto");
        testing::EnvGuard language("KV_FAKE_WHISPER_LANGUAGE", "de");
        auto e = engine();
        ASSERT_TRUE(e->transcribe(chunk).has_value());
        ASSERT_TRUE(e->transcribe(chunk).has_value());
        std::vector<std::string> run = expected_run(*e, "de");
        for (const char* a : {"--vad", "-vm"}) run.push_back(a);
        run.push_back((env.runtime() / "whisper/models/ggml-silero-v6.2.0.bin").string());
        Calls detect{{"-m", e->model.string(), "-f", (env / "m/mic.16k.part3.whisper.wav").string(), "-t",
                      std::to_string(e->threads), "-l", "auto", "-dl"}};
        EXPECT_EQ(env.whisper_calls(), (Calls{detect[0], run, run}));
        auto lines = capture.lines("korvane_pipeline::transcribe");
        EXPECT_EQ(lines.back().text, "язык встречи: de");
    }
    env.meetings_language("Auto");
    auto e = engine();
    ASSERT_TRUE(e->transcribe(chunk).has_value());
    Calls calls = env.whisper_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][7], "Auto");
}

TEST_F(LocalEngine, FailuresOfFfmpegAndWhisper) {
    auto e = engine();
    {
        testing::EnvGuard code("KV_FAKE_WHISPER_EXIT", "1");
        auto failed = e->transcribe(chunk);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message(), "сервис распознавания: whisper не справился");
        EXPECT_FALSE(fs::exists(env / "m/mic.16k.part3.whisper.wav"));
    }
    {
        testing::EnvGuard code("KV_FAKE_WHISPER_EXIT", "3");
        testing::EnvGuard err("KV_FAKE_WHISPER_STDERR", "loading\\nerror: model is broken\\n");
        EXPECT_EQ(e->transcribe(chunk).error().message(), "сервис распознавания: error: model is broken");
    }
    {
        testing::EnvGuard code("KV_FAKE_FFMPEG_EXIT", "1");
        EXPECT_EQ(e->transcribe(chunk).error().message(), "ffmpeg: не подготовить файл");
        testing::EnvGuard err("KV_FAKE_FFMPEG_STDERR", "x.mp3: Invalid data found\\n");
        EXPECT_EQ(e->transcribe(chunk).error().message(), "ffmpeg: x.mp3: Invalid data found");
    }
}

TEST(LocalEngineFind, NoProgramOrNoModelIsNoEngine) {
    test::StandIns env;
    EXPECT_EQ(WhisperTranscriber::find(env.runtime()), nullptr);
    env.install_fake_whisper({});
    EXPECT_EQ(WhisperTranscriber::find(env.runtime()), nullptr);
    testing::spit(env.runtime() / "whisper/models/ggml-large-v3-q5_0.bin", "ggml");
    testing::spit(env.runtime() / "whisper/models/ggml-large-v3-turbo-q5_0.bin", "ggml");
    auto e = WhisperTranscriber::find(env.runtime());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->model.filename(), "ggml-large-v3-q5_0.bin");
}

}  // namespace
}  // namespace kv::processing
