#include "video/voice.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media.h"
#include "platform/fake/credentials_fake.h"
#include "settings/secrets.h"
#include "testing/fake_http.h"
#include "testing/testing.h"
#include "video/assembly.h"

using namespace kv;
using namespace kv::video_test;
using kv::testing::FakeResponse;
using kv::testing::RecordedRequest;
using kv::testing::slurp;
using kv::testing::spit;
namespace fs = std::filesystem;

namespace {

// A private state folder with an ElevenLabs key, and a fake ElevenLabs that checks the key and the accepted
// type and speaks every text as the MP3 chosen for it (a one-second tone unless told otherwise).
struct VoiceWorld {
    kv::testing::TempDir dir;
    fs::path state = dir / "state";
    kv::testing::EnvGuard state_env{"KORVANE_STATE_DIR", state.string()};
    platform::fake::ScopedFakeCredentials credentials;
    kv::testing::FakeHttpServer eleven;
    kv::testing::EnvGuard url_env{"KORVANE_ELEVENLABS_URL", eleven.url("")};
    std::string key = "xi-key-1";
    std::mutex m;
    std::map<std::string, std::string> speech;  // text → answer
    std::string second;

    explicit VoiceWorld(bool with_key = true) {
        reset_secret_store_file_only();
        spit(state / "secrets.env", with_key ? "ELEVENLABS_API_KEY=" + key + "\n" : "");
        fs::create_directories(dir / "tones");
        second = make_mp3(dir / "tones", 1);
        eleven.set_handler([this](const RecordedRequest& r) {
            if (r.header("xi-api-key") != key || r.header("accept") != "audio/mpeg")
                return FakeResponse{401, {{"content-type", "application/json"}}, R"({"detail":"invalid key"})"};
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            std::string text = body.is_object() ? body.value("text", "") : "";
            std::lock_guard lock(m);
            auto it = speech.find(text);
            return FakeResponse{200, {{"content-type", "audio/mpeg"}}, it == speech.end() ? second : it->second};
        });
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& r : eleven.requests()) out.push_back(nlohmann::json::parse(r.body).value("text", ""));
        return out;
    }
};

Shot shot(std::uint32_t seconds, std::string caption = {}) {
    Shot s;
    s.seconds = seconds;
    s.caption = std::move(caption);
    return s;
}

Script script(std::vector<Shot> shots) {
    Script s;
    s.title = "Кот";
    s.shots = std::move(shots);
    return s;
}

}  // namespace

TEST(ElevenLabsTts, RequestBodyAndSpend) {
    RealFfmpeg real;
    VoiceWorld w;
    auto audio = elevenlabs_tts("Привет, мир", "", SpendSource::video);
    ASSERT_TRUE(audio) << audio.error().message();
    EXPECT_EQ(*audio, w.second);

    auto reqs = w.eleven.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1/text-to-speech/21m00Tcm4TlvDq8ikWAM");
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body),
              nlohmann::json::parse(R"({"text": "Привет, мир", "model_id": "eleven_multilingual_v2",
                                        "voice_settings": {"stability": 0.5, "similarity_boost": 0.75}})"));
    auto spent = read_spend_journal(0);
    ASSERT_EQ(spent.size(), 1u);
    EXPECT_EQ(spent[0].source, SpendSource::video);
    EXPECT_EQ(spent[0].provider, "elevenlabs");
    EXPECT_EQ(spent[0].model, "eleven_multilingual_v2");
    EXPECT_DOUBLE_EQ(spent[0].usd, 11 * 0.1 / 1000);  // characters, not bytes
    EXPECT_EQ(spent[0].note, "озвучка");
    EXPECT_EQ(spent[0].state, SpendState::confirmed);
    EXPECT_EQ(spent[0].request, std::nullopt);

    ASSERT_TRUE(elevenlabs_tts("x", "  my-voice ", SpendSource::footage));
    EXPECT_EQ(w.eleven.requests().back().path, "/v1/text-to-speech/my-voice");
}

TEST(ElevenLabsTts, FailuresPayNothing) {
    RealFfmpeg real;
    VoiceWorld w;
    std::string long_json = R"({"detail": ")" + std::string(300, 'z') + "\"}";
    std::string bare = make_mp3(w.dir / "tones", 1, false);
    ASSERT_GE(bare.size(), 2u);
    ASSERT_EQ(static_cast<unsigned char>(bare[0]), 0xFF);
    struct Row {
        FakeResponse answer;
        std::optional<VoiceError> error;
    };
    const Row rows[] = {
        {{401, {}, long_json}, VoiceError{VoiceError::Kind::Status, 401, long_json.substr(0, 200)}},
        {{500, {}, "ошибка"}, VoiceError{VoiceError::Kind::Status, 500, "ошибка"}},
        {{200, {}, long_json}, VoiceError{VoiceError::Kind::NotAudio, 0, long_json.substr(0, 120)}},
        {{200, {}, ""}, VoiceError{VoiceError::Kind::Empty, 0, {}}},
        {{200, {}, "\xff\xd0 not a frame"}, VoiceError{VoiceError::Kind::NotAudio, 0, "\ufffd\ufffd not a frame"}},
        {{200, {}, "ID3\x04"}, std::nullopt},
        {{200, {}, bare}, std::nullopt},
    };
    std::size_t paid = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.answer.body.substr(0, 10));
        w.eleven.enqueue(r.answer);
        auto got = elevenlabs_tts("текст", "", SpendSource::video);
        if (r.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *r.error);
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, r.answer.body);
            ++paid;
        }
        EXPECT_EQ(read_spend_journal(0).size(), paid);
    }
    EXPECT_EQ(VoiceError(VoiceError::Kind::Status, 401, "x").message(), "ElevenLabs ответил 401: x");
    EXPECT_EQ(VoiceError(VoiceError::Kind::NotAudio, 0, "{}").message(), "вместо звука пришло другое: {}");
    EXPECT_EQ(VoiceError{}.message(), "ключ ElevenLabs не задан");

    // A wrong key is the service's refusal; an unreachable service is the network's.
    spit(w.state / "secrets.env", "ELEVENLABS_API_KEY=другой\n");
    auto refused = elevenlabs_tts("т", "", SpendSource::video);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), R"(ElevenLabs ответил 401: {"detail":"invalid key"})");
    kv::testing::EnvGuard away("KORVANE_ELEVENLABS_URL", "http://127.0.0.1:" + std::to_string(kv::testing::free_port()));
    auto offline = elevenlabs_tts("т", "", SpendSource::video);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().kind, VoiceError::Kind::Network);
}

TEST(ElevenLabsTts, BlankOrMissingKeySendsNothing) {
    VoiceWorld w(false);
    EXPECT_EQ(elevenlabs_tts("т", "", SpendSource::video).error(), VoiceError{});
    spit(w.state / "secrets.env", "ELEVENLABS_API_KEY=   \n");
    EXPECT_EQ(elevenlabs_tts("т", "", SpendSource::video).error(), VoiceError{});
    EXPECT_TRUE(w.eleven.requests().empty());
}

TEST(VoiceOverruns, MoreThanAQuarterSecondIntoTheNextLine) {
    // Shots of 4, 3 and 5 seconds, titles on shots 1 and 3: lines at 0 and 7, the clip ends at 12.
    auto check = [](double first, std::optional<double> last) {
        return voice_overruns({{0, 0, first}, {2, 7, last}}, 12);
    };
    EXPECT_EQ(check(7.3, 1),
              std::vector<std::string>{"кадр 1: реплика идёт 7.3 с и заезжает на реплику кадра 3 на 0.3 с — укоротите "
                                       "реплику, удлините кадр или оставьте следующий кадр без титра"});
    EXPECT_TRUE(check(7.2, 1).empty());
    EXPECT_TRUE(check(7.25, 5.25).empty());
    EXPECT_EQ(check(1, 5.34),
              std::vector<std::string>{"кадр 3: реплика идёт 5.3 с и заезжает на конец ролика на 0.3 с — укоротите "
                                       "реплику, удлините кадр или оставьте следующий кадр без титра"});
    EXPECT_EQ(check(8, 6).size(), 2u);
    EXPECT_TRUE(voice_overruns({{0, 0, std::nullopt}, {2, 7, 1}}, 12).empty());
}

TEST(PlaceVoiceLines, NoTitlesNoVoice) {
    VoiceWorld w;
    auto plan = place_voice_lines(script({shot(4), shot(3, "  "), shot(5)}), w.dir / "клип");
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->placed.empty() && plan->notes.empty() && plan->problems.empty());
    EXPECT_EQ(plan->total, 12u);
    EXPECT_FALSE(fs::exists(w.dir / "клип"));
    EXPECT_TRUE(w.eleven.requests().empty());
}

// Each titled shot is voiced once; a later run reuses its file while its text stays, and asks again only for the
// line whose text changed.
TEST(PlaceVoiceLines, VoicesOnceAndReusesUnchangedLines) {
    RealFfmpeg real;
    VoiceWorld w;
    fs::path clip = w.dir / "клип";
    Script s = script({shot(4, " Утро "), shot(3), shot(5, "Вечер")});
    s.ad = Ad{"кофе", "бодрит", "Купи", Placement::End};
    s.shots.push_back(shot(2, "подпись"));
    s.shots.back().beat = Beat::Ad;

    auto plan = place_voice_lines(s, clip);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->placed, (std::vector<PlacedLine>{{clip / "голос/01.mp3", 0}, {clip / "голос/03.mp3", 7},
                                                    {clip / "голос/04.mp3", 12}}));
    EXPECT_TRUE(plan->notes.empty());
    EXPECT_TRUE(plan->problems.empty());
    EXPECT_EQ(plan->total, 14u);
    EXPECT_EQ(w.texts(), (std::vector<std::string>{"Утро", "Вечер", "Купи"}));
    EXPECT_EQ(slurp(clip / "голос/01.реплика"), "Утро");
    EXPECT_EQ(slurp(clip / "голос/04.mp3"), w.second);
    EXPECT_EQ(names_in(clip / "голос"), (std::vector<std::string>{"01.mp3", "01.реплика", "03.mp3", "03.реплика",
                                                                  "04.mp3", "04.реплика"}));

    auto again = place_voice_lines(s, clip);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->placed, plan->placed);
    EXPECT_EQ(w.eleven.requests().size(), 3u);

    s.shots[2].caption = "Ночь";
    ASSERT_TRUE(place_voice_lines(s, clip));
    EXPECT_EQ(w.texts(), (std::vector<std::string>{"Утро", "Вечер", "Купи", "Ночь"}));
    EXPECT_EQ(slurp(clip / "голос/03.реплика"), "Ночь");
    EXPECT_EQ(read_spend_journal(0).size(), 4u);
}

TEST(PlaceVoiceLines, OverrunningLineStopsTheShootAndKeepsTheFiles) {
    RealFfmpeg real;
    VoiceWorld w;
    w.speech["Длинная реплика"] = make_mp3(w.dir / "tones", 7.6);
    fs::path clip = w.dir / "клип";
    Script s = script({shot(4, "Длинная реплика"), shot(3), shot(5, "Вторая")});
    auto plan = place_voice_lines(s, clip);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind, ClipError::Kind::BadScript);
    std::string text = plan.error().message();
    EXPECT_TRUE(text.starts_with("сценарий не годится: — кадр 1: реплика идёт 7.6 с и заезжает на реплику кадра 3 "
                                 "на 0.6 с"))
        << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(clip / "голос/01.mp3"));

    ASSERT_FALSE(place_voice_lines(s, clip));
    EXPECT_EQ(w.eleven.requests().size(), 2u);  // the next run reuses both lines
}

TEST(PlaceVoiceLines, MuteClipWhenTheVoiceIsMissing) {
    RealFfmpeg real;
    Script s = script({shot(4, "Утро"), shot(3, "День")});
    {
        VoiceWorld w(false);
        auto plan = place_voice_lines(s, w.dir / "клип");
        ASSERT_TRUE(plan);
        EXPECT_TRUE(plan->placed.empty());
        EXPECT_EQ(plan->notes,
                  std::vector<std::string>{"ролик остался немым: ключа ElevenLabs нет — голос в заказ не входит"});
        EXPECT_TRUE(plan->problems.empty());
    }
    {
        // The first line comes, the second is refused: the clip stays mute, the first line's file stays.
        VoiceWorld w;
        w.eleven.enqueue({200, {}, w.second});
        w.eleven.enqueue({401, {}, R"({"detail":"quota"})"});
        ::testing::internal::CaptureStdout();
        auto plan = place_voice_lines(s, w.dir / "клип");
        std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(plan);
        EXPECT_TRUE(plan->placed.empty());
        std::string why = R"(ElevenLabs ответил 401: {"detail":"quota"})";
        EXPECT_EQ(plan->notes, std::vector<std::string>{"ролик остался немым: " + why});
        EXPECT_EQ(plan->problems, std::vector<std::string>{"голос: " + why});
        EXPECT_EQ(out, "ролик остался немым: " + why + "\n");
        EXPECT_TRUE(fs::exists(w.dir / "клип/голос/01.mp3"));
        EXPECT_FALSE(fs::exists(w.dir / "клип/голос/02.mp3"));
    }
}

TEST(PlaceVoiceLines, UnmeasuredLinesAreNoted) {
    VoiceWorld w;
    FakeFfmpeg fake;  // neither its ffprobe nor its ffmpeg tells a length
    auto plan = place_voice_lines(script({shot(4, "Утро")}), w.dir / "клип");
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->placed.size(), 1u);
    EXPECT_EQ(plan->notes, std::vector<std::string>{
                               "длительность реплик не проверена: ни ffprobe, ни ffmpeg её не назвали — голос "
                               "разложен по плану, но наезд реплики на следующую обнаружить нечем"});
    EXPECT_TRUE(plan->problems.empty());
}

TEST(MixVoice, LaysTheLinesUnderTheClip) {
    EXPECT_EQ(voice_mix_graph({{"a.mp3", 0}, {"b.mp3", 4}}),
              "[0:a]aresample=44100,adelay=0|0[р0];[1:a]aresample=44100,adelay=4000|4000[р1];[р0][р1]amix=inputs=2:"
              "normalize=0:dropout_transition=0,apad");

    RealFfmpeg real;
    kv::testing::TempDir dir;
    fs::path clip = dir / "клип";
    fs::create_directories(clip / "голос");
    make_take(clip / "ролик.mp4", 180, 320, 3, 30);
    std::string video_frame = run_tool("ffmpeg", {"-v", "error", "-i", (clip / "ролик.mp4").string(), "-frames:v",
                                                  "1", "-f", "md5", "-"}).out;
    make_mp3(clip / "голос", 1);
    fs::rename(clip / "голос" / "tone-1.000000.mp3", clip / "голос/01.mp3");
    make_mp3(clip / "голос", 2.5);
    fs::rename(clip / "голос" / "tone-2.500000.mp3", clip / "голос/02.mp3");
    std::vector<PlacedLine> lines{{clip / "голос/01.mp3", 0}, {clip / "голос/02.mp3", 2}};

    auto mixed = mix_voice(lines, 3, clip, clip / "ролик.mp4");
    ASSERT_TRUE(mixed) << mixed.error().message();
    Probe track = probe(clip / "голос/дорожка.mp3");
    EXPECT_EQ(track.audio_codec, "mp3");
    EXPECT_NEAR(track.duration, 3.0, 0.1);  // the second line is cut at the clip's end
    Probe voiced = probe(clip / "ролик.mp4");
    EXPECT_EQ(voiced.video_codec, "h264");
    EXPECT_EQ(voiced.audio_codec, "aac");
    EXPECT_EQ(voiced.width, 180);
    EXPECT_NEAR(voiced.duration, 3.0, 0.1);
    EXPECT_EQ(run_tool("ffmpeg", {"-v", "error", "-i", (clip / "ролик.mp4").string(), "-frames:v", "1", "-an", "-f",
                                  "md5", "-"}).out,
              video_frame);
    EXPECT_EQ(names_in(clip), (std::vector<std::string>{"голос", "ролик.mp4"}));

    // A mix that fails leaves the clip as it was.
    std::string before = slurp(clip / "ролик.mp4");
    auto failed = mix_voice({{clip / "голос/нет.mp3", 0}}, 3, clip, clip / "ролик.mp4");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ClipError::Kind::Ffmpeg);
    EXPECT_EQ(slurp(clip / "ролик.mp4"), before);
}
