#include "video/shoot_step.h"

#include <ctime>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brain/spend_journal.h"
#include "fal/fal_world.h"
#include "media.h"
#include "testing/fake_http.h"
#include "video/assembly.h"
#include "video/script_check.h"
#include "video/shot_prompt.h"
#include "worlds/clip_world.h"
#include "worlds/store.h"

using namespace kv;
using namespace kv::video_test;
namespace fs = std::filesystem;
using kv::testing::FalScript;
using kv::testing::slurp;
using kv::testing::spit;

namespace {

const ShootModels kModels;
constexpr std::string_view kNegative =
    "morphing, face distortion, identity change, extra fingers, flicker, text, subtitles, watermark, blurry";

// A half-second 180×320 take, as the video model would send it; the fit pads it to its shot's length.
const std::string& take_mp4() {
    static const std::string bytes = [] {
        kv::testing::TempDir dir;
        return slurp(make_take(dir / "take.mp4", 180, 320, 0.5, 30));
    }();
    return bytes;
}

Shot shot(std::string action, std::uint32_t seconds, std::string caption = {}) {
    Shot s;
    s.action = std::move(action);
    s.seconds = seconds;
    s.caption = std::move(caption);
    return s;
}

nlohmann::json body(const kv::testing::RecordedRequest& r) { return nlohmann::json::parse(r.body); }

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A clip folder beside the fake fal queue, whose video model sends small real takes, and a fake ElevenLabs that
// speaks every line as a one-second tone.
struct Studio {
    kv::video_test::RealFfmpeg ffmpeg;
    kv::testing::FalWorld w;
    fs::path folder = w.dir / "video" / "Кот";
    kv::testing::FakeHttpServer eleven;
    kv::testing::EnvGuard eleven_env{"KORVANE_ELEVENLABS_URL", eleven.url("")};

    Studio() {
        w.fal.script(kModels.video_model, FalScript{.shape = FalScript::Shape::Video, .file = take_mp4()});
        fs::create_directories(folder);
        spit(w.state / "secrets.env", "FAL_KEY=" + w.key + "\nELEVENLABS_API_KEY=xi-key\n");
        fs::create_directories(w.dir / "tones");
        kv::video_test::speak_every_line_as_tone(eleven, w.dir / "tones");
    }

    RunningShoot shoot(Script script, ShootStage stage = ShootStage::Опоры,
                       std::shared_ptr<const ClipWorld> world = nullptr) {
        Ход r;
        r.id = "0c3f9a71";
        r.название = script.title;
        r.режим = ShootMode::Сам;
        r.этап = stage;
        r.начато = now();
        fit_shot_lists(r, script.shots.size());
        auto client = http_client(std::chrono::seconds(120));
        if (!client) throw std::runtime_error(client.error().message());
        return RunningShoot{std::move(r), *client,         folder,           w.key,
                            kModels,      silent_messenger(), std::move(script), std::move(world)};
    }

    // Two three-second shots with their frames chosen, at the animation stage.
    RunningShoot two_takes_to_animate() {
        Script s;
        s.title = "Кот";
        s.shots = {shot("a cat sleeps", 3), shot("a cat wakes", 3)};
        RunningShoot r = shoot(s, ShootStage::Оживление);
        r.record.выбрано = {Картинка{"1.jpg", "https://pics/1.jpg"}, Картинка{"2.jpg", "https://pics/2.jpg"}};
        return r;
    }

    // A voice line made by an earlier run.
    void voice_line(std::size_t shot, const std::string& said, double seconds) {
        fs::path dir = folder / "голос";
        fs::create_directories(dir);
        std::string nn = fmt::format("{:02}", shot + 1);
        spit(dir / (nn + ".mp3"), make_mp3(w.dir / "tones", seconds));
        spit(dir / (nn + ".реплика"), said);
    }

    void take(RunningShoot& s, std::size_t shot) {
        fs::path file = folder / "дубли" / fmt::format("{:02}.mp4", shot + 1);
        fs::create_directories(file.parent_path());
        spit(file, take_mp4());
        s.record.дубли[shot] = file;
        s.record.принято[shot] = true;
    }

    std::vector<kv::testing::RecordedRequest> submits_to(const std::string& model) const {
        std::vector<kv::testing::RecordedRequest> out;
        for (auto& r : w.fal.submits())
            if (r.path == "/" + model) out.push_back(r);
        return out;
    }
};

StepOutcome::Kind kind_of(const std::expected<StepOutcome, ClipError>& o) {
    if (!o) throw std::runtime_error(o.error().message());
    return o->kind;
}

}  // namespace

TEST(ShootStep, AFreshThreeShotShootRunsToItsClip) {
    Studio studio;
    fs::path worlds = studio.w.state / "миры";
    auto world = create_world(worlds, "Лес");
    ASSERT_TRUE(world);
    ASSERT_TRUE(add_character(*world, Character{"Anna", "tall", "coat"}));
    ASSERT_TRUE(set_portrait(*world, "Anna", studio.w.fal.picture()));
    spit(portrait_paths(*world, "Anna").link, "https://pics/anna.jpg");
    auto opened = store_clip_worlds(worlds)->open("Лес");
    ASSERT_TRUE(opened);

    Script s;
    s.title = "Кот и дверь";
    s.logline = "Кот открывает дверь";
    s.style.avoid = "";
    s.characters = {Character{"Anna", "tall", "coat"}};
    // One-second shots: the clip is rendered in its full frame, every second of it encoded twice over. The take
    // is still asked for the model's shortest, three seconds.
    s.shots = {shot("Anna opens the door", 1, "Открываю"), shot("a cat sleeps", 1), shot("Anna smiles", 1, "Всё")};
    s.shots[2].end = " she waves ";
    RunningShoot shoot = studio.shoot(s, ShootStage::Опоры, *opened);

    std::vector<ShootStage> stages;
    std::expected<StepOutcome, ClipError> last;
    for (int n = 0; n < 10; ++n) {
        last = shoot_step(shoot);
        ASSERT_TRUE(last) << last.error().message();
        stages.push_back(shoot.record.этап);
        if (last->kind != StepOutcome::Kind::Continue) break;
    }
    EXPECT_EQ(stages, (std::vector<ShootStage>{ShootStage::Опоры, ShootStage::Опоры, ShootStage::Опоры,
                                               ShootStage::Оживление, ShootStage::Монтаж, ShootStage::Готово}));
    ASSERT_EQ(last->kind, StepOutcome::Kind::Done);
    // Voiced once, in the first step, and reused by the montage.
    EXPECT_EQ(studio.eleven.requests().size(), 2u);
    EXPECT_EQ(names_in(studio.folder / "голос"),
              (std::vector<std::string>{"01.mp3", "01.реплика", "03.mp3", "03.реплика", "дорожка.mp3"}));

    // One image and one video per shot, every take in the queue before the first is awaited.
    EXPECT_EQ(studio.submits_to(kModels.edit_model).size(), 3u);
    auto takes = studio.submits_to(kModels.video_model);
    ASSERT_EQ(takes.size(), 3u);
    EXPECT_EQ(studio.w.fal.submits().size(), 6u);
    auto requests = studio.w.fal.requests();
    std::size_t last_take_post = 0, first_take_poll = requests.size();
    for (std::size_t k = 0; k < requests.size(); ++k) {
        if (requests[k].path == "/" + kModels.video_model) last_take_post = k;
        for (const char* id : {"req-4", "req-5", "req-6"})
            if (requests[k].path.find(std::string("/requests/") + id) == 0 && first_take_poll == requests.size())
                first_take_poll = k;
    }
    EXPECT_LT(last_take_post, first_take_poll);
    EXPECT_EQ(body(takes[2]),
              (nlohmann::json{{"prompt", shot_motion_prompt(s, 2) +
                                             ". The shot ends with: she waves. Realistic motion; faces, hair and "
                                             "clothes stay exactly as in the image"},
                              {"start_image_url", shoot.record.выбрано[2]->url},
                              {"duration", "3"},
                              {"generate_audio", false},
                              {"negative_prompt", kNegative}}));

    auto stored = load_hod(studio.folder);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, shoot.record);
    EXPECT_TRUE(shoot.record.озвучено);
    EXPECT_FALSE(shoot.record.ждём);
    EXPECT_EQ(shoot.record.принято, (std::vector<bool>{true, true, true}));

    const ClipResult& clip = *last->result;
    EXPECT_EQ(clip.video, studio.folder / "ролик.mp4");
    EXPECT_EQ(clip.shots, 3u);
    EXPECT_EQ(clip.seconds, 3u);
    EXPECT_TRUE(clip.problems.empty());
    EXPECT_EQ(clip.notes, check_shot(s));
    fs::path frames = studio.folder / "опоры";
    std::vector<std::string> report = {
        "1. Anna opens the door | в кадре: Anna | 1 с | опора: " + (frames / "01-в1.jpg").string(),
        "2. a cat sleeps | в кадре: Anna | 1 с | опора: " + (frames / "02-в1.jpg").string(),
        "3. Anna smiles | в кадре: Anna | 1 с | опора: " + (frames / "03-в1.jpg").string()};
    EXPECT_EQ(clip.report, report);
    EXPECT_EQ(slurp(studio.folder / "отчёт.md"), "# Кот и дверь\n\nКот открывает дверь\n\n## Кадры\n\n" + report[0] +
                                                      "\n" + report[1] + "\n" + report[2] + "\n");
    auto length = media_duration(clip.video);
    ASSERT_TRUE(length);
    EXPECT_NEAR(*length, 3.0, 0.3);
    EXPECT_FALSE(fs::exists(studio.folder / "ролик-с-голосом.mp4"));
    Probe p = probe(clip.video);
    EXPECT_EQ(p.audio_codec, "aac");
    EXPECT_EQ(p.width, 1080);
    EXPECT_EQ(p.height, 1920);

    auto events = read_events(*world);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].title, "Кот и дверь");
    EXPECT_EQ(events[0].what, "Кот открывает дверь");
    EXPECT_EQ(events[0].who, std::vector<std::string>{"Anna"});
    EXPECT_NEAR(static_cast<double>(events[0].at), static_cast<double>(now()), 120);

    auto again = shoot_step(shoot);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "ролик «Кот и дверь» уже снят: " + (studio.folder / "ролик.mp4").string());
}

TEST(ShootStep, StepsThatMakeNothing) {
    Studio studio;
    Script s;
    s.title = "Кот";
    s.shots = {shot("a cat sleeps", 3), shot("a cat wakes", 3)};

    struct Row {
        const char* what;
        ShootStage stage;
        bool waiting;
        StepOutcome::Kind kind;
    };
    for (const Row& r : {Row{"a question is awaited", ShootStage::Оживление, true, StepOutcome::Kind::Wait},
                         Row{"cancelled", ShootStage::Отменён, false, StepOutcome::Kind::Cancelled},
                         Row{"the script is not yet approved", ShootStage::Сюжет, false, StepOutcome::Kind::Wait},
                         Row{"a take is not accepted", ShootStage::Приёмка, false, StepOutcome::Kind::Wait}}) {
        SCOPED_TRACE(r.what);
        RunningShoot shoot = studio.shoot(s, r.stage);
        shoot.record.ждём = r.waiting;
        Ход before = shoot.record;
        EXPECT_EQ(kind_of(shoot_step(shoot)), r.kind);
        EXPECT_EQ(shoot.record, before);
        EXPECT_FALSE(fs::exists(studio.folder / "ход.json"));
    }

    // Variants saved before a stop: the last one is taken, nothing is paid.
    RunningShoot shoot = studio.shoot(s);
    shoot.record.озвучено = true;
    shoot.record.варианты[0] = {Картинка{"a.jpg", "https://a"}, Картинка{"b.jpg", "https://b"}};
    EXPECT_EQ(kind_of(shoot_step(shoot)), StepOutcome::Kind::Continue);
    EXPECT_EQ(shoot.record.выбрано[0], (Картинка{"b.jpg", "https://b"}));
    EXPECT_EQ(shoot.record.кадр, 1u);
    EXPECT_TRUE(studio.w.fal.submits().empty());
    ASSERT_TRUE(load_hod(studio.folder));
    EXPECT_EQ(*load_hod(studio.folder), shoot.record);

    // Animating a shot that has no frame; the take before it is in the queue under its marker.
    shoot.record.этап = ShootStage::Оживление;
    auto bare = shoot_step(shoot);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), ClipError::other("у кадра 2 нет опоры — оживлять нечего"));
    EXPECT_EQ(studio.submits_to(kModels.video_model).size(), 1u);
    EXPECT_TRUE(fs::exists(studio.folder / "дубли" / "01.запрос"));
}

TEST(ShootStep, AVoiceLineThatOverrunsFailsBeforeAnyPictureIsPaid) {
    Studio studio;
    Script s;
    s.title = "Кот";
    s.shots = {shot("a cat sleeps", 3, "Очень длинная реплика"), shot("a cat wakes", 3, "Всё")};
    studio.voice_line(0, "Очень длинная реплика", 4.0);
    studio.voice_line(1, "Всё", 1.0);
    RunningShoot shoot = studio.shoot(s);
    auto step = shoot_step(shoot);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().kind, ClipError::Kind::BadScript);
    EXPECT_FALSE(shoot.record.озвучено);
    EXPECT_TRUE(studio.w.fal.submits().empty());
}

TEST(ShootStep, TakesAreAskedForClampedLengthsAndPricedForTheirOwn) {
    struct Row {
        std::uint32_t seconds;
        std::string avoid;
        std::string duration;
        std::string negative;
    };
    for (const Row& r : {Row{2, "  ", "3", std::string(kNegative)},
                         Row{20, " rain ", "15", "rain, " + std::string(kNegative)}}) {
        SCOPED_TRACE(r.seconds);
        Studio studio;
        Script s;
        s.title = "Кот";
        s.style.avoid = r.avoid;
        s.shots = {shot("a cat sleeps", r.seconds)};
        RunningShoot shoot = studio.shoot(s, ShootStage::Оживление);
        shoot.record.выбрано[0] = Картинка{"01-в1.jpg", "https://pics/1.jpg"};
        shoot.record.оживить = true;
        EXPECT_EQ(kind_of(shoot_step(shoot)), StepOutcome::Kind::Continue);
        EXPECT_EQ(shoot.record.этап, ShootStage::Монтаж);
        EXPECT_FALSE(shoot.record.оживить);
        auto takes = studio.submits_to(kModels.video_model);
        ASSERT_EQ(takes.size(), 1u);
        auto b = body(takes[0]);
        EXPECT_EQ(b["duration"], r.duration);
        EXPECT_EQ(b["negative_prompt"], r.negative);
        EXPECT_EQ(b["start_image_url"], "https://pics/1.jpg");
        double usd = -1;  // the charge at submission
        for (const Entry& e : read_spend_journal(0))
            if (e.model == kModels.video_model && usd < 0) usd = e.usd;
        EXPECT_NEAR(usd, r.seconds * 0.112, 1e-9);
        EXPECT_EQ(slurp(studio.folder / "дубли" / "01.mp4"), take_mp4());
        EXPECT_EQ(shoot.record.дубли[0], studio.folder / "дубли" / "01.mp4");
    }
    EXPECT_DOUBLE_EQ(video_second_price("fal-ai/bytedance/seedance/v1/pro/fast/image-to-video"), 0.2419);
    EXPECT_DOUBLE_EQ(video_second_price("fal-ai/bytedance/seedance/v1/pro/image-to-video"), 0.3024);
    EXPECT_DOUBLE_EQ(video_second_price("fal-ai/veo3/fast"), 0.1);
    EXPECT_DOUBLE_EQ(video_second_price(kModels.video_model), 0.112);
}

TEST(ShootStep, AFinishedTakeIsNeverPaidTwice) {
    Studio studio;
    RunningShoot shoot = studio.two_takes_to_animate();
    fs::path takes = studio.folder / "дубли";

    // Take 2 is finished but cannot land: take 1 is kept, take 2 keeps its address, its marker goes.
    fs::create_directories(takes / "02.mp4" / "занято");
    ASSERT_FALSE(shoot_step(shoot));
    EXPECT_EQ(studio.submits_to(kModels.video_model).size(), 2u);
    auto stored = load_hod(studio.folder);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->дубли[0], takes / "01.mp4");
    EXPECT_FALSE(stored->дубли[1]);
    EXPECT_EQ(slurp(takes / "02.ссылка"), studio.w.fal.file_url("req-2", ".mp4"));
    EXPECT_FALSE(fs::exists(takes / "02.запрос"));

    fs::remove_all(takes / "02.mp4");
    EXPECT_EQ(kind_of(shoot_step(shoot)), StepOutcome::Kind::Continue);
    EXPECT_EQ(studio.submits_to(kModels.video_model).size(), 2u);
    EXPECT_EQ(slurp(takes / "02.mp4"), take_mp4());
    EXPECT_FALSE(fs::exists(takes / "02.ссылка"));

    // A deleted take is made again, alone; first from an address the service has since lost, which is dropped.
    fs::remove(takes / "02.mp4");
    spit(takes / "02.ссылка", studio.w.fal.file_url("req-2", ".mp4"));
    studio.w.fal.drop_file("req-2");
    shoot.record.этап = ShootStage::Оживление;
    auto lost = shoot_step(shoot);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), "сеть: ответ 404 (не найдено)");
    EXPECT_FALSE(fs::exists(takes / "02.ссылка"));
    EXPECT_EQ(studio.submits_to(kModels.video_model).size(), 2u);

    EXPECT_EQ(kind_of(shoot_step(shoot)), StepOutcome::Kind::Continue);
    auto posts = studio.submits_to(kModels.video_model);
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(body(posts[2])["start_image_url"], "https://pics/2.jpg");
    EXPECT_EQ(slurp(takes / "02.mp4"), take_mp4());
    EXPECT_EQ(shoot.record.этап, ShootStage::Монтаж);
}

TEST(ShootStep, MontageNeedsEveryTakeAndSurvivesAFailedMix) {
    SmallClipFrame frame;
    Studio studio;
    Script s;
    s.title = "Кот";
    s.logline = "  ";
    s.shots = {shot("a cat sleeps", 3, "Спит"), shot("a cat wakes", 3)};
    studio.voice_line(0, "Спит", 1.0);
    RunningShoot shoot = studio.shoot(s, ShootStage::Монтаж);
    studio.take(shoot, 0);

    auto missing = shoot_step(shoot);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ClipError::other("кадр 2 не снят"));

    studio.take(shoot, 1);
    fs::create_directories(studio.folder / "голос" / "дорожка.mp3" / "занято");  // the voice track cannot land
    auto done = shoot_step(shoot);
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_EQ(done->kind, StepOutcome::Kind::Done);
    const ClipResult& clip = *done->result;
    ASSERT_EQ(clip.problems.size(), 1u);
    EXPECT_TRUE(clip.problems[0].starts_with("голос: файловая система: ")) << clip.problems[0];
    ASSERT_FALSE(clip.notes.empty());
    EXPECT_EQ(clip.notes.back(), "ролик остался немым: " + clip.problems[0].substr(std::string("голос: ").size()));
    EXPECT_EQ(clip.report[1], "2. a cat wakes | в кадре: без героев | 3 с | опора: ");
    auto length = media_duration(clip.video);
    ASSERT_TRUE(length);
    EXPECT_NEAR(*length, 6.0, 0.3);
    EXPECT_TRUE(fs::exists(studio.folder / "кадры" / "01-титр.mp4"));
    EXPECT_FALSE(fs::exists(studio.folder / "кадры" / "02-титр.mp4"));
    EXPECT_EQ(load_hod(studio.folder)->этап, ShootStage::Готово);
}

// A take that reached its name before a stop, but not the record, is recorded as it is and not paid again.
TEST(ShootStep, ATakeOnDiskButNotInTheRecordIsNotPaidAgain) {
    Studio studio;
    RunningShoot shoot = studio.two_takes_to_animate();
    fs::path takes = studio.folder / "дубли";
    spit(takes / "01.mp4", take_mp4());

    EXPECT_EQ(kind_of(shoot_step(shoot)), StepOutcome::Kind::Continue);
    auto posts = studio.submits_to(kModels.video_model);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(body(posts[0])["start_image_url"], "https://pics/2.jpg");
    auto stored = load_hod(studio.folder);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->дубли, (std::vector<std::optional<fs::path>>{takes / "01.mp4", takes / "02.mp4"}));
    EXPECT_EQ(stored->принято, (std::vector<bool>{true, true}));
    EXPECT_EQ(stored->этап, ShootStage::Монтаж);
    EXPECT_EQ(slurp(takes / "01.mp4"), take_mp4());
}

// The variants of a batch are recorded one by one as they land: a stop while a later one is awaited loses none
// that was paid for.
TEST(ShootStep, EachVariantIsRecordedBeforeTheNextIsAwaited) {
    Studio studio;
    Script s;
    s.title = "Кот";
    s.shots = {shot("a cat sleeps", 3), shot("a cat wakes", 3)};
    RunningShoot shoot = studio.shoot(s);
    shoot.record.режим = ShootMode::Вручную;  // a batch of the models' three variants
    shoot.record.озвучено = true;

    std::mutex m;
    std::set<std::string> polled;
    std::vector<std::size_t> stored_at_first_poll;  // variants of shot 1 in ход.json as each request is awaited
    studio.w.fal.on_status([&](const std::string& id) {
        std::lock_guard lock(m);
        if (!polled.insert(id).second) return;
        auto h = load_hod(studio.folder);
        stored_at_first_poll.push_back(h && !h->варианты.empty() ? h->варианты[0].size() : 0);
    });
    EXPECT_EQ(kind_of(shoot_step(shoot)), StepOutcome::Kind::Continue);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(stored_at_first_poll, (std::vector<std::size_t>{0, 1, 2}));
    }
    ASSERT_EQ(studio.submits_to(kModels.image_model).size(), 3u);
    fs::path frames = studio.folder / "опоры";
    auto stored = load_hod(studio.folder);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->варианты[0].size(), 3u);
    for (std::size_t v = 0; v < 3; ++v)
        EXPECT_EQ(stored->варианты[0][v].файл, frames / fmt::format("01-в{}.jpg", v + 1));
    EXPECT_EQ(stored->пачка, 3u);
    EXPECT_FALSE(stored->ещё);
    EXPECT_EQ(stored->выбрано[0], stored->варианты[0][2]);
    EXPECT_EQ(*stored, shoot.record);
}
