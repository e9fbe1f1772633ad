#include "processing/cloud_transcriber.h"

#include <fstream>

#include <gtest/gtest.h>

#include "brain/spend_journal.h"
#include "platform/fake/credentials_fake.h"
#include "stand_ins.h"
#include "testing/fake_http.h"

namespace kv::processing {
namespace {

using testing::FakeResponse;

// The parts of a multipart/form-data body, in order: name, file name (empty without), content type, content.
struct Part { std::string name, filename, type, content; };
std::vector<Part> parts_of(const testing::RecordedRequest& r) {
    std::string type = r.header("Content-Type").value_or("");
    std::string boundary = "--" + type.substr(type.find("boundary=") + 9);
    std::vector<Part> parts;
    std::size_t at = r.body.find(boundary);
    while (at != std::string::npos) {
        std::size_t head = at + boundary.size();
        if (r.body.compare(head, 2, "--") == 0) break;
        std::size_t blank = r.body.find("\r\n\r\n", head);
        std::size_t next = r.body.find(boundary, blank);
        std::string headers = r.body.substr(head, blank - head);
        auto quoted = [&](const std::string& key) {
            auto k = headers.find(key + "=\"");
            if (k == std::string::npos) return std::string();
            k += key.size() + 2;
            return headers.substr(k, headers.find('"', k) - k);
        };
        std::string ctype;
        if (auto c = headers.find("Content-Type: "); c != std::string::npos)
            ctype = headers.substr(c + 14, headers.find("\r\n", c) - c - 14);
        parts.push_back({quoted("name"), quoted("filename"), ctype, r.body.substr(blank + 4, next - blank - 6)});
        at = next;
    }
    return parts;
}

// The ffmpeg stand-in reads every file sent as 90 s of audio.
class Cloud : public ::testing::Test {
protected:
    Cloud() : url_("KORVANE_OPENAI_URL", server.url("")) {
        fs::create_directories(env / "m");
        testing::spit(file, "ID3 audio");
        env.install_fake_ffmpeg();
    }
    CloudTranscriber engine(std::chrono::milliseconds timeout = std::chrono::seconds(600)) {
        return CloudTranscriber("sk-test", "whisper-1", timeout);
    }

    test::StandIns env;
    testing::FakeHttpServer server;
    testing::EnvGuard url_;
    testing::EnvGuard probe_{"KV_FAKE_FFMPEG_STDERR", "  Duration: 00:01:30.00, start: 0.000000, bitrate: 32 kb/s\\n"};
    fs::path file = env / "m/mic.16k.part1.mp3";
};

// What the journal booked for the cloud's hearing, in order.
std::vector<Entry> booked() {
    std::vector<Entry> out;
    for (Entry& e : read_spend_journal(0))
        if (e.source == SpendSource::transcription) out.push_back(std::move(e));
    return out;
}

// An answer is booked by the length of the audio sent, never by what the answer says of it: its own duration, its
// last segment's end, or nothing at all in a text-only answer.
TEST_F(Cloud, EveryAnswerIsBookedByTheLengthOfTheAudioSent) {
    const char* answers[] = {
        R"({"text": "Привет", "duration": 12.5, "segments": [{"start": 0.5, "end": 4, "text": " Привет"}]})",
        R"({"text": "Привет", "segments": [{"start": 0.5, "end": 4, "text": " Привет"}]})",
        R"({"text": "Привет"})",
        R"({"text": "", "duration": 0, "segments": []})",
        "<html>",  // answered is paid, whether or not the answer reads
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        server.enqueue({200, {}, answer});
        (void)engine().transcribe(file);
    }
    auto lines = booked();
    ASSERT_EQ(lines.size(), std::size(answers));
    for (const Entry& e : lines) {
        EXPECT_EQ(e.provider, "openai");
        EXPECT_EQ(e.model, "whisper-1");
        EXPECT_NEAR(e.usd, 1.5 * 0.006, 1e-12);
        EXPECT_EQ(e.note, "расшифровка встречи в облаке");
    }

    // A refusal is not paid; a file whose length cannot be told is not sent at all.
    server.enqueue({500, {}, "oops"});
    EXPECT_FALSE(engine().transcribe(file).has_value());
    testing::EnvGuard unknown("KV_FAKE_FFMPEG_STDERR", "Input #0, mp3\\n");
    auto blind = engine().transcribe(file);
    ASSERT_FALSE(blind.has_value());
    EXPECT_EQ(blind.error().kind, TranscribeError::Kind::Ffmpeg);
    EXPECT_EQ(server.requests().size(), std::size(answers) + 1);
    EXPECT_EQ(booked().size(), std::size(answers));
}

// A model the catalogue does not price is booked at the price of the role's default model, and the line says so.
TEST_F(Cloud, AnUnpricedModelIsBookedAtTheDefaultModelsPrice) {
    EXPECT_EQ(cloud_minute_price("gpt-4o-transcribe").priced_by, "gpt-4o-transcribe");
    server.enqueue({200, {}, R"({"text": "Привет"})"});
    ASSERT_TRUE(CloudTranscriber("sk-test", "whisper-9").transcribe(file).has_value());
    auto lines = booked();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].model, "whisper-9");
    EXPECT_NEAR(lines[0].usd, 1.5 * 0.006, 1e-12);
    EXPECT_EQ(lines[0].note, "расшифровка встречи в облаке; цены модели whisper-9 в каталоге нет — по цене whisper-1");
}

// The length is that of the real file, as ffmpeg reads it.
TEST(CloudAudio, ARealFileIsBookedByItsOwnLength) {
    if (!process::find_program("ffmpeg", process::app_path())) GTEST_SKIP() << "ffmpeg is not installed";
    test::StandIns env;
    testing::FakeHttpServer server;
    testing::EnvGuard url("KORVANE_OPENAI_URL", server.url(""));
    const fs::path mp3 = env / "tone.mp3";
    process::Command make(*process::find_program("ffmpeg", process::app_path()));
    make.arg("-v").arg("error").arg("-f").arg("lavfi").arg("-i").arg("sine=frequency=440:duration=42");
    make.arg("-ac").arg("1").arg("-b:a").arg("32k").arg(mp3.string());
    auto made = run_to_end(std::move(make));
    ASSERT_TRUE(made && made->status.success());
    server.enqueue({200, {}, R"({"text": "", "segments": [{"start": 1, "end": 2, "text": "тон"}]})"});
    ASSERT_TRUE(CloudTranscriber("sk-test", "whisper-1").transcribe(mp3).has_value());
    auto lines = booked();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NEAR(lines[0].usd, 42.0 / 60 * 0.006, 0.1 / 60 * 0.006);
}

TEST_F(Cloud, SendsTheFileAndReadsTheSegments) {
    server.enqueue({200, {}, R"({"text": "Привет всем", "segments": [
        {"start": 0.5, "end": 1.5, "text": " Привет"}, {"start": 1.5, "end": 2.0, "text": " всем"}]})"});
    auto pieces = engine().transcribe(file);
    ASSERT_TRUE(pieces.has_value()) << pieces.error().message();
    EXPECT_EQ(*pieces, (std::vector<TimedPiece>{{0.5, 1.5, " Привет"}, {1.5, 2.0, " всем"}}));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
    // A client of its own: not the shared one with the application's User-Agent.
    EXPECT_EQ(requests[0].header("User-Agent").value_or("").find("Korvane"), std::string::npos);
    auto parts = parts_of(requests[0]);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "model");
    EXPECT_EQ(parts[0].content, "whisper-1");
    EXPECT_EQ(parts[1].name, "response_format");
    EXPECT_EQ(parts[1].content, "verbose_json");
    EXPECT_EQ(parts[2].name, "file");
    EXPECT_EQ(parts[2].filename, "mic.16k.part1.mp3");
    EXPECT_EQ(parts[2].type, "audio/mpeg");
    EXPECT_EQ(parts[2].content, "ID3 audio");
}

TEST_F(Cloud, TextWithoutSegmentsIsOnePieceAtZero) {
    server.enqueue({200, {}, R"({"text": " Здравствуйте ", "segments": []})"});
    server.enqueue({200, {}, R"({"text": "  ", "segments": []})"});
    EXPECT_EQ(engine().transcribe(file).value(), (std::vector<TimedPiece>{{0.0, 0.0, " Здравствуйте "}}));
    EXPECT_EQ(engine().transcribe(file).value(), std::vector<TimedPiece>{});
}

TEST_F(Cloud, FailedAnswers) {
    server.enqueue({401, {}, "{\n  \"error\": {\n    \"message\": \"Incorrect API key\"\n  }\n}\n"});
    EXPECT_EQ(engine().transcribe(file).error().message(),
              R"(сервис распознавания: ответ 401 (не авторизован): { "error": { "message": "Incorrect API key" } })");
    server.enqueue({200, {}, "<html>"});
    EXPECT_TRUE(engine().transcribe(file).error().message().starts_with("сервис распознавания: непонятный ответ: "));

    server.enqueue({.hang = true});
    auto late = engine(std::chrono::milliseconds(300)).transcribe(file);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, TranscribeError::Kind::Service);

    EXPECT_EQ(engine().transcribe(env / "m/missing.mp3").error().kind, TranscribeError::Kind::Io);
}

TEST(CloudKey, BlankOrMissingKeyIsNoKey) {
    test::StandIns env;
    platform::fake::ScopedFakeCredentials store;
    const std::string text = "нет ключа OpenAI: расшифровка в облаке недоступна — задайте его на экране «Ключи», в строке «OpenAI», или положите whisper-cli и модель в папку whisper среды (она названа на экране «Записи встреч»)";
    EXPECT_EQ(CloudTranscriber::create().error().message(), text);
    store->put("OPENAI_API_KEY", "   ");
    EXPECT_EQ(CloudTranscriber::create().error().message(), text);
    store->put("OPENAI_API_KEY", " sk-kept ");
    auto made = CloudTranscriber::create();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ((*made)->key, " sk-kept ");
    EXPECT_EQ((*made)->model, "whisper-1");
    EXPECT_EQ((*made)->timeout, std::chrono::seconds(600));
    EXPECT_EQ((*made)->name(), "OpenAI");
}

// Sparse files of the given size.
void sized(const fs::path& p, std::uintmax_t size) {
    std::ofstream(p, std::ios::binary) << "";
    fs::resize_file(p, size);
}

TEST_F(Cloud, LargeFilesAreCutIntoShiftedChunks) {
    fs::path meeting = env / "m/meeting.mp3";
    sized(meeting, kCloudWholeFileLimit);
    server.set_default({200, {}, R"({"text": "", "segments": [{"start": 1, "end": 2, "text": "кусок"}]})"});
    EXPECT_EQ(engine().transcribe(meeting).value(), (std::vector<TimedPiece>{{1, 2, "кусок"}}));
    EXPECT_EQ(env.ffmpeg_calls(), (test::Calls{{"-i", meeting.string()}}));  // only its length is asked
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body.size() > kCloudWholeFileLimit, true);

    // One byte more: three full chunks of 1250 s of audio, then one that is used up.
    sized(meeting, kCloudWholeFileLimit + 1);
    testing::spit(env / "rules", "-ss\\x1f0\\x1f\t0\t\t2000\n-ss\\x1f600\\x1f\t0\t\t2000\n-ss\\x1f1200\\x1f\t0\t\t2000\n");
    testing::EnvGuard rules("KV_FAKE_FFMPEG_RULES", (env / "rules").string());
    auto pieces = engine().transcribe(meeting);
    ASSERT_TRUE(pieces.has_value()) << pieces.error().message();
    EXPECT_EQ(*pieces, (std::vector<TimedPiece>{{1, 2, "кусок"}, {601, 602, "кусок"}, {1201, 1202, "кусок"}}));
    // Each piece cut, then its length asked before it is sent.
    auto calls = env.ffmpeg_calls();
    ASSERT_EQ(calls.size(), 7u);
    fs::path folder = env / "m/meeting.куски";
    EXPECT_EQ(calls[2], (std::vector<std::string>{"-v", "error", "-y", "-ss", "600", "-t", "600", "-i", meeting.string(),
                                                 "-vn", "-ac", "1", "-ar", "16000", "-b:a", "64k",
                                                 (folder / "001.mp3").string()}));
    EXPECT_EQ(calls[3], (std::vector<std::string>{"-i", (folder / "001.mp3").string()}));
    EXPECT_EQ(calls[6][4], "1800");
    EXPECT_EQ(calls[6].back(), (folder / "003.mp3").string());
    EXPECT_EQ(booked().size(), 4u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(parts_of(requests[2])[2].filename, "001.mp3");
    EXPECT_FALSE(fs::exists(folder));

    // A chunk that fails leaves the folder and the chunk for the next run.
    testing::spit(env / "rules", "-ss\\x1f0\\x1f\t0\t\t2000\n");
    server.enqueue({500, {}, "oops"});
    EXPECT_EQ(engine().transcribe(meeting).error().message(),
              "сервис распознавания: ответ 500 (внутренняя ошибка сервера): oops");
    EXPECT_TRUE(fs::exists(folder / "000.mp3"));
    testing::spit(env / "rules", "-ss\\x1f0\\x1f\t1\tbad input\\n\t\n");
    EXPECT_EQ(engine().transcribe(meeting).error().message(),
              "сервис распознавания: не нарезать запись: bad input");
}

}  // namespace
}  // namespace kv::processing
