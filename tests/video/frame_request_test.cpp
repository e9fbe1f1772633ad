#include "video/frame_request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fal/fal_world.h"
#include "media.h"
#include "video/paid_request.h"
#include "video/shot_prompt.h"
#include "worlds/clip_world.h"
#include "worlds/store.h"

using namespace kv;
using kv::video_test::names_in;
namespace fs = std::filesystem;
using kv::testing::slurp;
using kv::testing::spit;

namespace {

const ShootModels kModels;

Shot shot(std::string action, std::vector<std::string> who = {}, std::string continuity = {}) {
    Shot s;
    s.action = std::move(action);
    s.who = std::move(who);
    s.continuity = std::move(continuity);
    return s;
}

RunningShoot make_shoot(const fs::path& folder, Script script, std::shared_ptr<const ClipWorld> world = nullptr) {
    Ход record;
    record.id = "0c3f9a71";
    record.название = script.title;
    std::size_t n = script.shots.size();
    record.варианты.resize(n);
    record.выбрано.resize(n);
    record.поправки.resize(n);
    record.дубли.resize(n);
    record.принято.resize(n);
    auto client = http_client(std::chrono::seconds(120));
    if (!client) throw std::runtime_error(client.error().message());
    return RunningShoot{std::move(record), *client,       folder,           "fal-key-1",
                        kModels,           silent_messenger(), std::move(script), std::move(world)};
}

nlohmann::json body(const kv::testing::RecordedRequest& r) { return nlohmann::json::parse(r.body); }

}  // namespace

TEST(FrameRequest, SizeAndSeedFollowTheAspectAndTheShoot) {
    struct Row {
        std::string aspect;
        int width, height;
    };
    for (const Row& r : {Row{"1:1", 2048, 2048}, Row{" 16:9 ", 2560, 1440}, Row{"9:16", 1440, 2560},
                         Row{"4:5", 1440, 2560}, Row{"", 1440, 2560}}) {
        SCOPED_TRACE(r.aspect);
        EXPECT_EQ(frame_size(r.aspect), (json::Json{{"width", r.width}, {"height", r.height}}));
    }
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(frame_seed("0c3f9a71", 2, 4), fnv1a_64("0c3f9a71:2:4") & 0x7fffffff);
    EXPECT_NE(frame_seed("0c3f9a71", 2, 4), frame_seed("0c3f9a71", 2, 5));
}

TEST(FrameRequest, WorldHeroesGiveTheirPortraitsAndSheetsInOrder) {
    kv::testing::FalWorld w;
    fs::path worlds = w.state / "миры";
    auto world = create_world(worlds, "Лес");
    ASSERT_TRUE(world);
    ASSERT_TRUE(add_character(*world, Character{"Anna", "tall", "coat"}));
    ASSERT_TRUE(add_character(*world, Character{"Boris", "short", "suit"}));
    ASSERT_TRUE(set_portrait(*world, "Anna", w.fal.picture()));
    ASSERT_TRUE(set_portrait(*world, "Boris", w.fal.picture()));
    spit(portrait_paths(*world, "Anna").link, "https://pics/anna.jpg\n");
    spit(portrait_paths(*world, "Boris").link, "https://pics/boris.jpg");
    spit(sheet_paths(*world, "Anna").image, w.fal.picture());
    spit(sheet_paths(*world, "Anna").link, "https://pics/anna-sheet.jpg");

    auto opened = store_clip_worlds(worlds)->open("Лес");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(store_clip_worlds(worlds)->open("Нет такого").error(), "мира «Нет такого» нет");
    EXPECT_EQ((*opened)->name(), "Лес");
    EXPECT_EQ((*opened)->style_override(), (Style{"", "", "", ""}));
    Settings noir = world->settings;
    noir.style = default_style();
    noir.style.look = "noir";
    ASSERT_TRUE(write_settings(world->folder, noir));
    EXPECT_EQ((*store_clip_worlds(worlds)->open("Лес"))->style_override().look, "noir");

    Script s;
    s.title = "Дверь";
    s.characters = {Character{"Anna", "a", "b"}, Character{"Boris", "c", "d"}};
    s.shots = {shot("Anna opens the door", {"Anna", "Boris"})};
    s = cast_in_world(s, (*opened)->characters());
    RunningShoot shoot = make_shoot(w.dir / "клип", s, *opened);

    auto got = frame_request(shoot, 0, 1);
    ASSERT_TRUE(got) << got.error().message();
    auto submits = w.fal.submits();
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0].path, "/" + kModels.edit_model);
    auto b = body(submits[0]);
    EXPECT_EQ(b["image_urls"], (nlohmann::json{"https://pics/anna.jpg", "https://pics/anna-sheet.jpg",
                                               "https://pics/boris.jpg"}));
    EXPECT_EQ(b["prompt"], "Image 1 is the portrait of Anna. Image 2 is the character sheet of Anna: the same person "
                           "from several angles. Image 3 is the portrait of Boris. Only Anna and Boris appear in "
                           "this frame, with exactly the faces, hair and clothes from their images. " +
                               shot_frame_prompt(s, 0));
    EXPECT_EQ(b["image_size"], (nlohmann::json{{"width", 1440}, {"height", 2560}}));
    EXPECT_EQ(b["num_images"], 1);
    EXPECT_EQ(b["seed"], frame_seed("0c3f9a71", 0, 1));

    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], (Картинка{shoot.folder / "опоры" / "01-в1.jpg", w.fal.file_url("req-1")}));
    EXPECT_EQ(slurp((*got)[0].файл), w.fal.picture());
    EXPECT_EQ(names_in(shoot.folder / "опоры"), std::vector<std::string>{"01-в1.jpg"});
}

TEST(FrameRequest, EarlierFrameOfTheSamePlaceAndTheCorrection) {
    struct Row {
        const char* what;
        std::vector<std::string> places;  // continuity of shots 1, 2, 3
        std::vector<bool> chosen;         // which of shots 1 and 2 have a chosen frame
        std::optional<std::string> image;  // the earlier frame shot 3 gets
    };
    const Row rows[] = {
        {"nearest same place, case and blanks ignored", {"kitchen", "street", "Kitchen "}, {true, true}, "u1"},
        {"same place without a chosen frame", {"kitchen", "street", "kitchen"}, {false, true}, std::nullopt},
        {"no match, the shot before names no place", {"street", " ", "kitchen"}, {true, true}, "u2"},
        {"no match, the shot before is elsewhere", {"garden", "street", "kitchen"}, {true, true}, std::nullopt},
        {"a shot naming no place gets none", {"kitchen", "kitchen", "  "}, {true, true}, std::nullopt},
        {"Cyrillic case folds", {"КУХНЯ", "улица", "кухня"}, {true, true}, "u1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Script s;
        for (const auto& p : r.places) s.shots.push_back(shot("a cat sleeps", {}, p));
        RunningShoot shoot = make_shoot("/nowhere", s);
        for (std::size_t j = 0; j < 2; ++j)
            if (r.chosen[j]) shoot.record.выбрано[j] = Картинка{"f", "u" + std::to_string(j + 1)};
        FrameBrief brief = frame_brief(shoot, 2, {});
        if (r.image) {
            EXPECT_EQ(brief.images, std::vector<std::string>{*r.image});
            EXPECT_TRUE(brief.prompt.starts_with(
                "Image 1 is the previous shot in the same place: take only its location, light and time of day, do "
                "not copy its people or its composition. No people from the images appear in this frame. "));
        } else {
            EXPECT_TRUE(brief.images.empty());
        }
        EXPECT_TRUE(frame_brief(shoot, 0, {}).images.empty());
    }

    Script s;
    s.shots = {shot("a cat sleeps", {}, "kitchen")};
    RunningShoot shoot = make_shoot("/nowhere", s);
    EXPECT_EQ(frame_brief(shoot, 0, {}).prompt,
              "No people from the images appear in this frame. " + shot_frame_prompt(s, 0));
    shoot.record.поправки[0] = "  warmer light  ";
    EXPECT_EQ(frame_brief(shoot, 0, {}).prompt, "No people from the images appear in this frame. " +
                                                    shot_frame_prompt(s, 0) +
                                                    ". Director's correction, follow it exactly: warmer light");
    shoot.record.поправки[0] = "   ";
    EXPECT_EQ(frame_brief(shoot, 0, {}).prompt,
              "No people from the images appear in this frame. " + shot_frame_prompt(s, 0));
}

TEST(FrameRequest, VariantsAreNumberedOnAllSubmittedFirstAndAFailedOneIsSkipped) {
    kv::testing::FalWorld w;
    Script s;
    s.title = "Кот";
    s.shots = {shot("a cat sleeps")};
    RunningShoot shoot = make_shoot(w.dir / "клип", s);
    shoot.record.варианты[0] = {Картинка{"a", "u"}, Картинка{"b", "v"}};
    w.fal.drop_file("req-2");  // variant 4: finished, but its picture is gone

    ::testing::internal::CaptureStdout();
    auto got = frame_request(shoot, 0, 3);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].файл, shoot.folder / "опоры" / "01-в3.jpg");
    EXPECT_EQ((*got)[1].файл, shoot.folder / "опоры" / "01-в5.jpg");
    EXPECT_EQ(out, "кадр 1: вариант 4 не вышел: сеть: ответ 404 (не найдено)\n");
    EXPECT_EQ(names_in(shoot.folder / "опоры"), (std::vector<std::string>{"01-в3.jpg", "01-в5.jpg"}));

    auto requests = w.fal.requests();
    std::size_t posts = 0, first_poll = requests.size();
    for (std::size_t k = 0; k < requests.size(); ++k) {
        if (requests[k].method == "POST") {
            EXPECT_LT(k, first_poll) << "a variant was submitted after a wait began";
            auto b = body(requests[k]);
            EXPECT_EQ(requests[k].path, "/" + kModels.image_model);
            EXPECT_FALSE(b.contains("image_urls"));
            EXPECT_EQ(b["seed"], frame_seed("0c3f9a71", 0, 3 + posts));
            ++posts;
        } else if (first_poll == requests.size()) {
            first_poll = k;
        }
    }
    EXPECT_EQ(posts, 3u);

    // None coming: the first variant's error.
    w.fal.script(kModels.image_model, kv::testing::FalScript{.end = kv::testing::FalScript::End::Failed});
    ::testing::internal::CaptureStdout();
    auto none = frame_request(shoot, 0, 2);
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ClipError::Kind::Fal);
    EXPECT_EQ(out, "кадр 1: вариант 3 не вышел: " + none.error().message() + "\nкадр 1: вариант 4 не вышел: " +
                       none.error().message() + "\n");
    EXPECT_EQ(frame_request(shoot, 0, 0).error().kind, ClipError::Kind::NoShots);
}

TEST(FrameRequest, AHeroPortraitOutsideAWorldIsPaidOncePerShoot) {
    kv::testing::FalWorld w;
    Script s;
    s.title = "Кот";
    s.style.look = " film look ";
    s.character = Character{" Вера ", " red hair ", " green dress "};
    s.shots = {shot("Vera waits"), shot("Vera leaves")};
    RunningShoot shoot = make_shoot(w.dir / "клип", s);

    ASSERT_TRUE(frame_request(shoot, 0, 1));
    auto submits = w.fal.submits();
    ASSERT_EQ(submits.size(), 2u);
    EXPECT_EQ(submits[0].path, "/" + kModels.image_model);
    EXPECT_EQ(body(submits[0]),
              (nlohmann::json{{"prompt", "Portrait of Вера: red hair, wearing green dress. Front view, head and "
                                         "shoulders, neutral grey background, soft even light, photorealistic. film look"},
                              {"image_size", {{"width", 1536}, {"height", 2048}}},
                              {"num_images", 1}}));
    fs::path heroes = shoot.folder / "герои";
    EXPECT_EQ(names_in(heroes), (std::vector<std::string>{"Вера.jpg", "Вера.ссылка"}));
    EXPECT_EQ(slurp(heroes / "Вера.ссылка"), w.fal.file_url("req-1"));
    auto b = body(submits[1]);
    EXPECT_EQ(submits[1].path, "/" + kModels.edit_model);
    EXPECT_EQ(b["image_urls"], (nlohmann::json{w.fal.file_url("req-1")}));
    EXPECT_TRUE(b["prompt"].get<std::string>().starts_with(
        "Image 1 is the portrait of Вера. Only Вера appear in this frame, with exactly the faces, hair and clothes "
        "from their images. "));

    ASSERT_TRUE(frame_request(shoot, 1, 1));
    EXPECT_EQ(w.fal.submits().size(), 3u);

    // Paid for, lost before it was on disk: fetched again, not paid.
    fs::remove(heroes / "Вера.jpg");
    ASSERT_TRUE(frame_request(shoot, 1, 1));
    EXPECT_EQ(w.fal.submits().size(), 4u);
    EXPECT_EQ(w.fal.file_fetches("req-1"), 2);
    EXPECT_EQ(slurp(heroes / "Вера.jpg"), w.fal.picture());

    // A blank address makes a new portrait.
    spit(heroes / "Вера.ссылка", " \n");
    ASSERT_TRUE(frame_request(shoot, 1, 1));
    submits = w.fal.submits();
    ASSERT_EQ(submits.size(), 6u);
    EXPECT_EQ(submits[4].path, "/" + kModels.image_model);
    EXPECT_EQ(slurp(heroes / "Вера.ссылка"), w.fal.file_url("req-5"));

    // A portrait that cannot be made stops the call before any variant is paid.
    w.fal.script(kModels.image_model, kv::testing::FalScript{.end = kv::testing::FalScript::End::Failed});
    fs::remove(heroes / "Вера.ссылка");
    auto failed = frame_request(shoot, 0, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ClipError::Kind::Fal);
    submits = w.fal.submits();
    ASSERT_EQ(submits.size(), 7u);
    EXPECT_EQ(submits[6].path, "/" + kModels.image_model);
}

// A portrait paid for whose download fails (the file cannot land, as on a full disk) keeps its address: the next
// call fetches it unpaid, and no frame is paid while the portrait is missing.
TEST(FrameRequest, AHeroPortraitWhoseDownloadFailedIsFetchedUnpaid) {
    kv::testing::FalWorld w;
    Script s;
    s.title = "Кот";
    s.character = Character{"Вера", "red hair", "green dress"};
    s.shots = {shot("Vera waits")};
    RunningShoot shoot = make_shoot(w.dir / "клип", s);
    fs::path heroes = shoot.folder / "герои";
    fs::create_directories(heroes / "Вера.jpg" / "занято");

    auto failed = frame_request(shoot, 0, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ClipError::Kind::Fs);
    EXPECT_EQ(w.fal.submits().size(), 1u);
    EXPECT_EQ(slurp(heroes / "Вера.ссылка"), w.fal.file_url("req-1"));
    EXPECT_FALSE(fs::exists(heroes / "Вера.запрос"));
    EXPECT_TRUE(names_in(w.queue()).empty());

    fs::remove_all(heroes / "Вера.jpg");
    ASSERT_TRUE(frame_request(shoot, 0, 1));
    auto submits = w.fal.submits();
    ASSERT_EQ(submits.size(), 2u);
    EXPECT_EQ(submits[1].path, "/" + kModels.edit_model);
    EXPECT_EQ(body(submits[1])["image_urls"], (nlohmann::json{w.fal.file_url("req-1")}));
    EXPECT_EQ(slurp(heroes / "Вера.jpg"), w.fal.picture());
    EXPECT_EQ(names_in(heroes), (std::vector<std::string>{"Вера.jpg", "Вера.ссылка"}));
}

TEST(FrameRequest, AFinishedVariantIsFetchedUnpaidFromItsAddressUnlessTheServiceLostIt) {
    kv::testing::FalWorld w;
    Script s;
    s.title = "Кот";
    s.shots = {shot("a cat sleeps")};
    RunningShoot shoot = make_shoot(w.dir / "клип", s);
    fs::path dir = shoot.folder / "опоры";

    // The download cannot land: the address stays beside the missing picture, the request's marker goes.
    fs::create_directories(dir / "01-в1.jpg" / "занято");
    ::testing::internal::CaptureStdout();
    ASSERT_FALSE(frame_request(shoot, 0, 1));
    EXPECT_TRUE(::testing::internal::GetCapturedStdout().starts_with("кадр 1: вариант 1 не вышел: файловая система: "));
    EXPECT_EQ(slurp(dir / "01-в1.ссылка"), w.fal.file_url("req-1"));
    EXPECT_FALSE(fs::exists(dir / "01-в1.запрос"));

    fs::remove_all(dir / "01-в1.jpg");
    auto got = frame_request(shoot, 0, 1);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(w.fal.submits().size(), 1u);
    EXPECT_EQ((*got)[0].url, w.fal.file_url("req-1"));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"01-в1.jpg"});

    // An address the service no longer serves is dropped once; the next call pays afresh, once.
    fs::remove(dir / "01-в1.jpg");
    spit(dir / "01-в1.ссылка", w.fal.file_url("req-1"));
    w.fal.drop_file("req-1", 410);
    ::testing::internal::CaptureStdout();
    ASSERT_FALSE(frame_request(shoot, 0, 1));
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(dir / "01-в1.ссылка"));
    EXPECT_EQ(w.fal.submits().size(), 1u);
    ASSERT_TRUE(frame_request(shoot, 0, 1));
    EXPECT_EQ(w.fal.submits().size(), 2u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"01-в1.jpg"});
}
