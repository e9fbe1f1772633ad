#include "guestbot/guest_job_run.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "brain/spend_journal.h"
#include "fal/fal_world.h"
#include "guestbot/media_steps.h"
#include "guestbot/prompts.h"
#include "media.h"
#include "settings/media_params.h"
#include "settings/prompts.h"
#include "testing/model_peers.h"
#include "fal/fal.h"
#include "fal/gate.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace guestbot;
using kv::testing::FakeResponse;
using kv::testing::FalScript;
using kv::testing::ModelPeers;
using kv::testing::spit;

const std::string kDraw = "fal-ai/flux/schnell";
const std::string kEdit = "fal-ai/bytedance/seedream/v4/edit";
const std::string kFigure = "fal-ai/flux-kontext/dev";
const std::string kFace = "fal-ai/nano-banana/edit";
const std::string kFrame = "fal-ai/nano-banana-pro";
const std::string kAnimate = "fal-ai/pixverse/v5/image-to-video";  // a family that takes a seed
const std::string kRemake = "google/gemini-omni-flash/edit";
const std::string kSample = "minimax/h3-max/reference-to-video";

// One paid call as the work made it: the model, what it was charged to and the request's members.
struct Call {
    std::string model;
    SpendSource source;
    std::string note;
    json::Json body;
};

FalScript refused() { return FalScript{.shape = FalScript::Shape::Nothing}; }
FalScript video_of(std::string bytes) { return FalScript{.shape = FalScript::Shape::Video, .file = std::move(bytes)}; }
FalScript picture_of(std::string bytes) { return FalScript{.file = std::move(bytes)}; }

class GuestJobRun : public test::ScratchCheck {
protected:
    GuestJobRun() {
        keys(true);
        models({});
    }
    void keys(bool fal, bool anthropic = true) {
        std::string text = fal ? "FAL_KEY=" + world.key + "\n" : "";
        if (anthropic) text += "ANTHROPIC_API_KEY=sk-ant\n";
        spit(world.state / "secrets.env", text);
    }
    // Every role this work may use, with the given ones replaced.
    void models(const std::map<std::string, std::string>& chosen) {
        std::map<std::string, std::string> all = {
            {"картинка.рисование", kDraw}, {"картинка.правка", kEdit},     {"картинка.фигура", kFigure},
            {"картинка.лицо-обратно", kFace}, {"футаж.кадр", kFrame},       {"футаж.оживление", kAnimate},
            {"переделка.видео", kRemake},   {"футаж.по-образцу", kSample},
        };
        for (const auto& [role, model] : chosen) all[role] = model;
        spit(world.state / "модели.json", json::Json({{"models", all}}).dump());
    }
    void answer(std::string_view text) { peers.anthropic.enqueue(ModelPeers::anthropic_text(text)); }

    std::vector<Call> calls() const {
        std::vector<Entry> charged;
        for (const Entry& e : read_spend_journal(0))
            if (e.state == SpendState::unknown) charged.push_back(e);
        auto submits = world.fal.submits();
        EXPECT_EQ(charged.size(), submits.size());
        std::vector<Call> out;
        for (std::size_t i = 0; i < std::min(charged.size(), submits.size()); ++i) {
            EXPECT_EQ("/" + charged[i].model, submits[i].path);
            out.push_back({charged[i].model, charged[i].source, charged[i].note, json::Json::parse(submits[i].body)});
        }
        return out;
    }
    // The user texts the language model was asked, in order.
    std::vector<std::string> asked() const {
        std::vector<std::string> out;
        for (const auto& r : peers.anthropic.requests()) {
            json::Json content = json::Json::parse(r.body)["messages"][0]["content"];
            out.push_back(content.is_string() ? content.get<std::string>() : content.back()["text"].get<std::string>());
        }
        return out;
    }

    kv::testing::FalWorld world;
    ModelPeers peers;
    kv::testing::EnvGuard runtime_env{"KORVANE_RUNTIME", runtime.string()};
    std::string photo = data_url(test::daylight_jpeg(), "image/jpeg");
    // The work these steps pay for, as the course names it around them.
    PaidWorkScope paid{PaidWork{"работа 1-001 гостя 10", std::nullopt, {}, {}}};
};

TEST_F(GuestJobRun, APictureFromWordsIsOneDrawing) {
    GuestResult r = run_guest_job(GuestKind::Picture, std::nullopt, "кот в сапогах");
    EXPECT_EQ(r, GuestResult::picture(world.fal.picture()));
    auto made = calls();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].model, kDraw);
    EXPECT_EQ(made[0].source, SpendSource::images);
    EXPECT_EQ(made[0].note, "картинка гостю");
    EXPECT_EQ(made[0].body,
              json::Json({{"prompt", "кот в сапогах"}, {"negative_prompt", prompt_text("картинка.избегать")}}));
    EXPECT_TRUE(peers.anthropic.requests().empty());
}

TEST_F(GuestJobRun, AFigureChangeIsPutBackUnlessTheModelKeepsTheFace) {
    const std::string brief =
        R"({"kind": "person", "instruction": "Make the person slimmer.", "body": "slimmer", "strength": "clear"})";
    const std::string figure_file = test::limited_black_jpeg();  // told apart from the face pass's picture
    {
        SCOPED_TRACE("a figure model that changes the face");
        answer(brief);
        world.fal.script_next(kFigure, picture_of(figure_file));
        GuestResult r = run_guest_job(GuestKind::Picture, photo, "хочу похудеть");
        EXPECT_EQ(r, GuestResult::picture(world.fal.picture()));
        auto made = calls();
        ASSERT_EQ(made.size(), 2u);
        EXPECT_EQ(made[0].model, kFigure);
        EXPECT_EQ(made[0].note, "фигура гостю");
        EXPECT_EQ(made[0].body,
                  json::Json({{"prompt", person_change_prompt("Make the person slimmer.")}, {"image_url", photo}}));
        EXPECT_EQ(made[1].model, kFace);
        EXPECT_EQ(made[1].source, SpendSource::images);
        EXPECT_EQ(made[1].note, "лицо обратно");
        EXPECT_EQ(made[1].body,
                  json::Json({{"prompt", face_back_prompt("Make the person slimmer.", BodyChange::slimmer)},
                              {"image_urls", json::Json::array({data_url(figure_file, "image/jpeg"), photo})}}));
    }
    {
        SCOPED_TRACE("a seedream figure model");
        models({{"картинка.фигура", kEdit}});
        answer(brief);
        world.fal.script_next(kEdit, picture_of(figure_file));
        EXPECT_EQ(run_guest_job(GuestKind::Picture, photo, "хочу похудеть"), GuestResult::picture(figure_file));
        ASSERT_EQ(calls().size(), 3u);
        EXPECT_EQ(calls()[2].note, "фигура гостю");
    }
    {
        SCOPED_TRACE("a face model that takes one picture: refused before anything is paid");
        models({{"картинка.лицо-обратно", kFigure}});
        answer(brief);
        EXPECT_EQ(run_guest_job(GuestKind::Picture, photo, "хочу похудеть"),
                  GuestResult::error("модель «" + kFigure +
                                     "» берёт одну картинку, а нужно 2. Для второго прохода правки выберите модель, "
                                     "принимающую несколько"));
        EXPECT_EQ(calls().size(), 3u);
    }
}

TEST_F(GuestJobRun, AnOtherBriefIsOneEditWithTheEditPrompt) {
    answer(R"({"kind": "other", "instruction": "Turn the sky violet."})");
    EXPECT_EQ(run_guest_job(GuestKind::Picture, photo, "небо фиолетовое"), GuestResult::picture(world.fal.picture()));
    auto made = calls();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].model, kEdit);
    EXPECT_EQ(made[0].note, "картинка гостю");
    EXPECT_EQ(made[0].body, json::Json({{"prompt", other_edit_prompt("Turn the sky violet.")},
                                        {"image_urls", json::Json::array({photo})}}));
    // The analysis saw the photo itself.
    json::Json content = json::Json::parse(peers.anthropic.requests().at(0).body)["messages"][0]["content"];
    EXPECT_EQ(content[0]["source"]["data"], base64_encode(test::daylight_jpeg()));
}

TEST_F(GuestJobRun, AFallbackBriefIsToldToTheOwnerAndEditsWithTheAvoidList) {
    keys(true, false);  // no language model answers: the word-stem fallback decides
    log::Capture lines;
    EXPECT_EQ(run_guest_job(GuestKind::Picture, photo, "убери морщины"), GuestResult::picture(world.fal.picture()));
    auto said = lines.lines();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back().text, "просьба «убери морщины» разобрана запасным путём: модель разбора не ответила");
    auto made = calls();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].model, kEdit);
    EXPECT_EQ(made[0].body["prompt"],
              person_change_prompt("убери морщины") + ". Avoid: " + prompt_text("картинка.избегать"));
}

TEST_F(GuestJobRun, FootageFromWordsDrawsAFrameAndAnimatesIt) {
    answer(R"({"style": "illustration", "scene": "A heart in glass", "motion": "It beats slowly", "avoid": ["blood"]})");
    std::string movie = test::clip(2, 32, 32, false);
    world.fal.script_next(kAnimate, video_of(movie));
    GuestResult r = run_guest_job(GuestKind::Footage, std::nullopt, "сердце бьётся");
    EXPECT_EQ(r, GuestResult::video(movie));
    auto made = calls();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].model, kFrame);
    EXPECT_EQ(made[0].source, SpendSource::footage);
    EXPECT_EQ(made[0].note, "кадр футажа");
    EXPECT_EQ(made[0].body,
              json::Json({{"prompt", frame_prompt("A heart in glass", FrameStyle::illustration)}, {"num_images", 1}}));
    EXPECT_EQ(made[1].model, kAnimate);
    EXPECT_EQ(made[1].source, SpendSource::footage);
    EXPECT_EQ(made[1].note, "футаж гостю");
    const std::vector<std::string> avoid = {"blood"};
    json::Json expected = {{"prompt", footage_prompt("It beats slowly")},
                           {"negative_prompt", footage_avoid("It beats slowly", avoid)}};
    expected.update(video_request_params(kAnimate, world.fal.file_url("req-1"), 5, "720p"));
    ASSERT_TRUE(made[1].body.contains("seed"));
    std::uint64_t seed = made[1].body["seed"];
    EXPECT_LT(seed, 1ull << 31);
    fal_params_seed(kAnimate, expected, static_cast<std::uint32_t>(seed));
    EXPECT_EQ(made[1].body, expected);
}

TEST_F(GuestJobRun, FootageRefusals) {
    const std::string plan = R"({"style": "photo", "scene": "A wound", "motion": "It heals"})";
    {
        SCOPED_TRACE("the frame refused twice: no animation");
        answer(plan);
        world.fal.script_next(kFrame, refused());
        world.fal.script_next(kFrame, refused());
        EXPECT_EQ(run_guest_job(GuestKind::Footage, std::nullopt, "рана заживает"),
                  GuestResult::error("модель отказалась рисовать этот кадр даже мягкими словами. Попробуйте описать иначе"));
        auto made = calls();
        ASSERT_EQ(made.size(), 2u);
        EXPECT_EQ(made[1].model, kFrame);
        EXPECT_EQ(made[1].note, "кадр футажа");
        EXPECT_EQ(made[1].body["prompt"], frame_prompt(soften_prompt("A wound"), FrameStyle::photo));
    }
    {
        SCOPED_TRACE("the animation refused, then the softened one lost on the network");
        answer(plan);
        world.fal.script_next(kAnimate, refused());
        world.fal.script_next(kAnimate, FalScript{.submit = FakeResponse{.reset = true}});
        EXPECT_EQ(run_guest_job(GuestKind::Footage, std::nullopt, "рана заживает"),
                  GuestResult::error("модель отказалась оживлять этот кадр даже мягкими словами. Кадр готов — "
                                     "попробуйте описать движение иначе"));
        auto animations = world.fal.submits(kAnimate);
        ASSERT_EQ(animations.size(), 2u);
        json::Json first = json::Json::parse(animations[0].body), second = json::Json::parse(animations[1].body);
        EXPECT_EQ(second["prompt"], footage_prompt(soften_prompt("It heals")));
        EXPECT_EQ(second["seed"], first["seed"]);
        EXPECT_EQ(second["image_url"], first["image_url"]);
    }
    {
        SCOPED_TRACE("another failure of the first frame is its own text");
        answer(plan);
        world.fal.script_next(kFrame, FalScript{.end = FalScript::End::Failed});
        GuestResult r = run_guest_job(GuestKind::Footage, std::nullopt, "рана заживает");
        EXPECT_EQ(r.kind, GuestResult::Kind::Error);
        EXPECT_NE(r.content.find("out of memory"), std::string::npos) << r.content;
    }
}

TEST_F(GuestJobRun, FootageOfTheGuestsPictureAnimatesItWithoutAFrameCall) {
    answer(R"({"motion": "The cat blinks", "avoid": []})");
    world.fal.script_next(kAnimate, video_of("clip"));
    EXPECT_EQ(run_guest_job(GuestKind::Footage, photo, "кот моргает"), GuestResult::video("clip"));
    auto made = calls();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].model, kAnimate);
    EXPECT_EQ(made[0].body["prompt"], own_frame_motion_prompt("The cat blinks"));
    EXPECT_EQ(made[0].body["image_url"], photo);
}

TEST_F(GuestJobRun, ARemakeGetsTheSourceSoundBack) {
    EXPECT_EQ(run_guest_job(GuestKind::Remake, std::nullopt, "сделай ночь"),
              GuestResult::error("для переделки нужно само видео"));
    EXPECT_TRUE(world.fal.submits().empty());

    answer("Make it night.");
    std::string source = data_url(test::clip(2, 32, 32, true), "video/mp4");
    world.fal.script_next(kRemake, video_of(test::clip(2, 32, 32, false)));
    GuestResult r = run_guest_job(GuestKind::Remake, source, "сделай ночь");
    ASSERT_EQ(r.kind, GuestResult::Kind::Video) << r.content;
    fs::path out = dir / "out.mp4";
    spit(out, r.content);
    EXPECT_TRUE(has_audio(out, runtime));
    auto made = calls();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].note, "переделка видео гостю");
    EXPECT_EQ(made[0].source, SpendSource::footage);
    EXPECT_EQ(made[0].body, json::Json({{"prompt", remake_prompt("Make it night.")}, {"video_url", source}}));
}

TEST_F(GuestJobRun, SampleFootageWithAReferenceModelSendsTheMotionClip) {
    EXPECT_EQ(run_guest_job(GuestKind::SampleFootage, std::nullopt, "так же"),
              GuestResult::error("для съёмки в манере нужен сам ролик-образец"));
    answer(R"({"scene": "Glass beads", "motion": "They roll"})");
    world.fal.script_next(kSample, video_of("new clip"));
    std::string sample = data_url(test::clip(3, 32, 48, true), "video/mp4");
    EXPECT_EQ(run_guest_job(GuestKind::SampleFootage, sample, "  бусины катятся "), GuestResult::video("new clip"));

    EXPECT_EQ(asked(), std::vector<std::string>{"бусины катятся\n\nДвижение и работа камеры будут взяты из присланного "
                                                "ролика-образца. В motion опиши только, что именно движется и как это "
                                                "выглядит, без слов о камере."});
    auto made = calls();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].model, kFrame);
    EXPECT_EQ(made[0].note, "кадр футажа по образцу");
    EXPECT_EQ(made[1].model, kSample);
    EXPECT_EQ(made[1].source, SpendSource::footage);
    EXPECT_EQ(made[1].note, "футаж по образцу");
    json::Json body = made[1].body;
    ASSERT_TRUE(body["seed"].is_number_unsigned());
    EXPECT_LT(body["seed"].get<std::uint64_t>(), 1ull << 31);
    std::string motion = body["reference_video_urls"][0];
    EXPECT_TRUE(motion.starts_with("data:video/mp4;base64,"));
    fs::path prepared = dir / "motion.mp4";
    spit(prepared, *data_url_payload(motion));
    EXPECT_FALSE(has_audio(prepared, runtime)) << "the motion clip goes without sound";
    body.erase("seed");
    EXPECT_EQ(body, json::Json({{"prompt", sample_reference_prompt("Glass beads", "They roll")},
                                {"duration", 5},
                                {"resolution", "768P"},
                                {"prompt_expansion_mode", "disabled"},
                                {"aspect_ratio", "adaptive"},
                                {"reference_image_urls", json::Json::array({world.fal.file_url("req-1")})},
                                {"reference_video_urls", json::Json::array({motion})}}));

    SCOPED_TRACE("a sample too short: refused before anything is paid");
    std::string short_sample = data_url(test::clip(1.96, 32, 32, false, 25), "video/mp4");
    EXPECT_EQ(run_guest_job(GuestKind::SampleFootage, short_sample, "так же"),
              GuestResult::error("ролик-образец короче двух секунд (2.0 с) — движения в нём не разглядеть"));
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(GuestJobRun, SampleFootageWithoutAReferenceModelDescribesTheManner) {
    models({{"футаж.по-образцу", "fal-ai/kling-video/v2.1/master/image-to-video"}});
    answer(" Macro shot, soft top light. ");  // the manner, from the frames
    answer(R"({"scene": "Sand", "motion": "It drifts"})");
    world.fal.script_next(kAnimate, video_of("clip"));
    std::string sample = data_url(test::clip(3, 32, 48, false), "video/mp4");
    EXPECT_EQ(run_guest_job(GuestKind::SampleFootage, sample, " песок "), GuestResult::video("clip"));
    auto said = asked();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0], "Опиши манеру этого ролика по кадрам.");
    EXPECT_EQ(said[1],
              "песок\n\nСними в манере образца: бери из неё только свет, палитру, фактуру, вид изображения и работу "
              "камеры — они главнее общих правил съёмки. Что происходит в кадре — только из просьбы выше: одна сцена, "
              "одно состояние, без переходов и склеек. Манера образца: Macro shot, soft top light.");
    auto made = calls();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].note, "кадр футажа");
    EXPECT_EQ(made[1].note, "футаж гостю");
    EXPECT_EQ(made[1].model, kAnimate);
}

TEST_F(GuestJobRun, TextIsPolishedWithTheFixedInstructionAndNeedsTheFalKey) {
    keys(false);
    // The owner's missing key is his to set, and said so apart from the text for the guest.
    EXPECT_EQ(run_guest_job(GuestKind::Text, std::nullopt, "мой текст"),
              GuestResult::unavailable("ключ fal.ai не задан", std::string(kFalKeySetup), {"FAL_KEY"}));
    EXPECT_TRUE(peers.anthropic.requests().empty());

    // With the fal key but no language model's key the owner is told that key, not the fal one.
    keys(true, false);
    EXPECT_EQ(run_guest_job(GuestKind::Text, std::nullopt, "мой текст"),
              GuestResult::unavailable("не задан ни один ключ для правки текста", std::string(kTextKeySetup),
                                       {"ANTHROPIC_API_KEY", "OPENAI_API_KEY"}));

    keys(true);
    answer("  Мой текст.  ");
    EXPECT_EQ(run_guest_job(GuestKind::Text, std::nullopt, "мой текст"), GuestResult::text("Мой текст."));
    ASSERT_EQ(peers.anthropic.requests().size(), 1u);
    EXPECT_EQ(json::Json::parse(peers.anthropic.requests()[0].body)["system"],
              "Ты редактор. Тебе дают текст, написанный не носителем языка.\n\nВерни тот же текст по-русски: "
              "грамотно, связно, с абзацами и без канцелярита.\n\nПравила:\n— смысл не меняй и ничего не добавляй "
              "от себя;\n— если в тексте список — оставь списком;\n— не объясняй, что ты сделал, и не здоровайся: в "
              "ответе только готовый текст.");
    EXPECT_TRUE(world.fal.submits().empty());
}

TEST_F(GuestJobRun, ADarkFrameIsDrawnOnceMore) {
    const std::string twice = "Модель дважды вернула пустой кадр — так у неё выглядит отказ. Попробуйте сказать то же "
                               "самое другими словами.";
    struct Row {
        const char* name;
        FalScript second;
        GuestResult result;
    } rows[] = {
        {"dark again", picture_of(test::black_jpeg()), GuestResult::error(twice)},
        {"an error", FalScript{.end = FalScript::End::Failed}, GuestResult::error(twice)},
        {"a real picture", picture_of(test::daylight_jpeg()), GuestResult::picture(test::daylight_jpeg())},
    };
    std::size_t before = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        world.fal.script_next(kDraw, picture_of(test::black_jpeg()));
        world.fal.script_next(kDraw, row.second);
        EXPECT_EQ(run_guest_job(GuestKind::Picture, std::nullopt, "ночь"), row.result);
        EXPECT_EQ(world.fal.submits(kDraw).size(), before + 2);
        before += 2;
    }
}

}  // namespace
}  // namespace kv
