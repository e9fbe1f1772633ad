#include "video/unattended.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "brain/task_budget.h"
#include "clip_fixture.h"
#include "video/paid_request.h"
#include "worlds/clip_world.h"

using namespace kv;
using namespace kv::testing;
namespace fs = std::filesystem;

namespace {

Script shots_of(std::vector<std::uint32_t> seconds) {
    Script s = clip_script();
    s.shots.clear();
    for (auto sec : seconds) s.shots.push_back(clip_shot(Beat::Build, sec, "Титр"));
    return s;
}

std::string bytes_of(const Script& s) { return s.to_json().value(); }

// The folders under старое, each listed with its entries.
std::vector<std::string> set_aside(const fs::path& clip) {
    std::vector<std::string> out;
    for (const std::string& t : entries(clip / "старое"))
        for (const std::string& e : entries(clip / "старое" / t.substr(0, t.size() - 1))) out.push_back(e);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ShootEstimate, ReferencesTakesAndTheBudget) {
    struct Row {
        std::vector<std::uint32_t> seconds;
        std::optional<ShootMode> mode;
        ShootModels models;
        double usd;
        std::uint64_t calls;
        double cap;
        std::uint64_t max_calls;
    };
    ShootModels three;  // the default: three variants a person would choose from
    ShootModels none = three;
    none.variants = 0;
    ShootModels fast = three;
    fast.video_model = "fal-ai/bytedance/seedance/v1/pro/fast/image-to-video";
    const Row rows[] = {
        {{6, 6, 6, 6, 6}, ShootMode::Сам, three, 3.51, 10, 7.52, 36},
        {{6, 6, 6, 6, 6}, std::nullopt, three, 3.51, 10, 7.52, 36},  // no mode counts as "Сам"
        {{3, 4}, ShootMode::Вручную, three, 7 * 0.112 + 6 * 0.03, 8, 2 * (7 * 0.112 + 6 * 0.03) + 0.5, 30},
        {{3, 4}, ShootMode::Вручную, none, 7 * 0.112 + 2 * 0.03, 4, 2 * (7 * 0.112 + 2 * 0.03) + 0.5, 18},
        {{5}, ShootMode::Сам, fast, 5 * 0.2419 + 0.03, 2, 2 * (5 * 0.2419 + 0.03) + 0.5, 12},
        {{}, ShootMode::Сам, three, 0, 0, 0.5, 6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(fmt::format("{} shots, {}", r.seconds.size(), r.models.video_model));
        Script s = shots_of(r.seconds);
        ShootEstimate e = shoot_estimate(s, r.models, r.mode);
        EXPECT_NEAR(e.usd, r.usd, 1e-9);
        EXPECT_EQ(e.calls, r.calls);
        ShootBudget b = shoot_budget(s, r.models, r.mode);
        EXPECT_EQ(b.label, "ролик «Дверь»");
        EXPECT_NEAR(b.cap_usd, r.cap, 1e-9);
        EXPECT_EQ(b.max_calls, r.max_calls);
    }
}

TEST(ShootLoad, ANewFolderGetsTheScriptAndAFreshRecord) {
    ClipState st;
    const Script s = clip_script();
    auto folder = shoot_load(s, nullptr, st.videos, ShootMode::Сам);
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(*folder, st.clip_folder("Дверь"));
    EXPECT_EQ(slurp(*folder / "сценарий.json"), bytes_of(s));
    Ход h = load_hod(*folder).value();
    EXPECT_EQ(h.id.size(), 8u);
    EXPECT_EQ(h.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(h.название, "Дверь");
    EXPECT_EQ(h.мир, std::nullopt);
    EXPECT_EQ(h.режим, ShootMode::Сам);
    EXPECT_EQ(h.этап, ShootStage::Опоры);
    EXPECT_EQ(h.варианты.size(), 3u);
    EXPECT_EQ(h.выбрано, (std::vector<std::optional<Картинка>>(3)));
    EXPECT_EQ(h.поправки, (std::vector<std::string>(3)));
    EXPECT_EQ(h.дубли.size(), 3u);
    EXPECT_EQ(h.принято, std::vector<bool>(3, false));
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::abs(h.начато - now), 5);
    EXPECT_EQ(entries(*folder), (std::vector<std::string>{".снимается", "сценарий.json", "ход.json"}));
    // The preparation's lock is gone with it.
    EXPECT_TRUE(try_clip_lock(*folder));

    // Without a mode the shoot waits for one to be chosen.
    auto other = shoot_load(clip_script("Окно"), nullptr, st.videos, std::nullopt);
    ASSERT_TRUE(other) << other.error().message();
    Ход waiting = load_hod(*other).value();
    EXPECT_EQ(waiting.режим, std::nullopt);
    EXPECT_EQ(waiting.этап, ShootStage::Сюжет);
}

// The same script again continues the stored shoot with everything it made; only mode, stage and the wait change.
TEST(ShootLoad, TheSameScriptResumes) {
    ClipState st;
    const Script s = clip_script();
    fs::path folder = shoot_load(s, nullptr, st.videos, ShootMode::Сам).value();
    Ход stored = load_hod(folder).value();
    stored.режим = ShootMode::Вручную;
    stored.этап = ShootStage::Сюжет;
    stored.ждём = true;
    stored.вопрос = 2;
    stored.варианты[0] = {Картинка{folder / "опоры" / "01-в1.jpg", "https://fal/1.jpg"}};
    ASSERT_TRUE(save_hod(folder, stored));
    spit(folder / "дубли" / "01.mp4", "take");

    ASSERT_TRUE(shoot_load(s, nullptr, st.videos, ShootMode::Сам));
    Ход resumed = load_hod(folder).value();
    Ход want = stored;
    want.режим = ShootMode::Сам;
    want.этап = ShootStage::Опоры;
    want.ждём = false;
    EXPECT_EQ(resumed, want);
    EXPECT_EQ(slurp(folder / "дубли" / "01.mp4"), "take");
    EXPECT_FALSE(fs::exists(folder / "старое"));

    // A later stage stays as it is; no mode keeps the stored one.
    resumed.этап = ShootStage::Монтаж;
    resumed.ждём = true;
    ASSERT_TRUE(save_hod(folder, resumed));
    ASSERT_TRUE(shoot_load(s, nullptr, st.videos, std::nullopt));
    Ход kept = load_hod(folder).value();
    EXPECT_EQ(kept.этап, ShootStage::Монтаж);
    EXPECT_EQ(kept.режим, ShootMode::Сам);
    EXPECT_FALSE(kept.ждём);
    EXPECT_EQ(kept.id, stored.id);
}

// Whatever is found that cannot be continued is set aside as a whole and a new shoot starts.
TEST(ShootLoad, AnythingElseIsSetAsideAndShotAfresh) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& folder, const Script& s)> leave;
        std::vector<std::string> aside;
    };
    const std::vector<std::string> whole = {"ролик.mp4", "сценарий.json", "ход.json", "кадры/", "отчёт.md"};
    auto shot_before = [](std::function<void(Ход&)> change) {
        return [change](const fs::path& folder, const Script& s) {
            Ход h;
            h.id = "0badf00d";
            h.название = s.title;
            h.этап = ShootStage::Готово;
            change(h);
            ASSERT_TRUE(save_hod(folder, h));
            spit(folder / "сценарий.json", bytes_of(s));
            spit(folder / "ролик.mp4", "clip");
            spit(folder / "кадры" / "01-формат.mp4", "fragment");
            spit(folder / "отчёт.md", "# report");
        };
    };
    const Row rows[] = {
        {"finished", shot_before([](Ход&) {}), whole},
        {"cancelled", shot_before([](Ход& h) { h.этап = ShootStage::Отменён; }), whole},
        {"one character differs",
         [&](const fs::path& folder, const Script& s) {
             Script t = s;
             t.shots[1].caption += "!";
             shot_before([](Ход& h) { h.этап = ShootStage::Оживление; })(folder, t);
         },
         whole},
        {"only the formatting differs",
         [&](const fs::path& folder, const Script& s) {
             shot_before([](Ход& h) { h.этап = ShootStage::Оживление; })(folder, s);
             spit(folder / "сценарий.json", json::to_compact(to_json(s)).value());
         },
         whole},
        {"only a clip", [](const fs::path& folder, const Script&) { spit(folder / "ролик.mp4", "clip"); }, {"ролик.mp4"}},
        {"an unreadable record",
         [](const fs::path& folder, const Script& s) {
             spit(folder / "ход.json", "{\"id\": ");
             spit(folder / "сценарий.json", bytes_of(s));
             spit(folder / "опоры" / "01-в1.jpg", "frame");
             spit(folder / "герои" / "Anna.jpg", "face");
             spit(folder / "дубли" / "01.mp4", "take");
         },
         {"герои/", "дубли/", "опоры/", "сценарий.json", "ход.json"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ClipState st;
        const Script s = clip_script();
        const fs::path folder = st.clip_folder("Дверь");
        fs::create_directories(folder);
        r.leave(folder, s);
        spit(folder / "голос" / "01.mp3", "voice");  // not an item of the shoot: it stays

        auto loaded = shoot_load(s, nullptr, st.videos, ShootMode::Сам);
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_EQ(set_aside(folder), [&] {
            auto v = r.aside;
            std::sort(v.begin(), v.end());
            return v;
        }());
        ASSERT_EQ(entries(folder / "старое").size(), 1u);
        const std::string t = entries(folder / "старое")[0];
        EXPECT_NO_THROW((void)std::stoll(t));
        Ход h = load_hod(folder).value();
        EXPECT_NE(h.id, "0badf00d");
        EXPECT_EQ(h.этап, ShootStage::Опоры);
        EXPECT_EQ(slurp(folder / "сценарий.json"), bytes_of(s));
        EXPECT_EQ(slurp(folder / "голос" / "01.mp3"), "voice");
        EXPECT_FALSE(fs::exists(folder / "ролик.mp4"));
    }
}

// Different scripts of one title share the folder; shots started within one second never overwrite each other.
TEST(ShootLoad, ScriptsOfOneTitleTakeTurnsWithoutLosingAnything) {
    ClipState st;
    const fs::path folder = st.clip_folder("Дверь");
    std::vector<std::string> ids;
    for (std::string logline : {"первый", "второй", "третий"}) {
        Script s = clip_script();
        s.logline = logline;
        ASSERT_TRUE(shoot_load(s, nullptr, st.videos, ShootMode::Сам));
        ids.push_back(load_hod(folder).value().id);
    }
    std::multiset<std::string> kept;
    for (const auto& e : fs::recursive_directory_iterator(folder / "старое"))
        if (e.path().filename() == "ход.json") kept.insert(Ход::from_json(slurp(e.path())).value().id);
    EXPECT_EQ(kept, (std::multiset<std::string>{ids[0], ids[1]}));
    EXPECT_EQ(entries(folder / "старое").size(), 2u);
}

TEST(ShootLoad, TheGateStopsBeforeAnyFolder) {
    ClipState st;
    Script bad = clip_script();
    bad.shots.resize(1);
    auto r = shoot_load(bad, nullptr, st.videos, ShootMode::Сам);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "сценарий не годится: — кадров всего 1 — это открытка, а не ролик: истории нужны хотя бы начало, "
              "поворот и развязка");

    // In a world every hero needs an approved face.
    World w = st.world("Сказка", {{"Anna", "a", "w"}, {"Boris", "b", "w"}}, {}, {"Anna", "Boris"});
    auto worlds = store_clip_worlds(st.worlds);
    auto world = worlds->open("Сказка").value();
    Script two = clip_script();
    two.characters = {Character{"Boris", "b", "w"}};
    for (Shot& sh : two.shots) sh.who = {"Anna", "Boris"};
    auto faceless = shoot_load(two, world, st.videos, ShootMode::Сам);
    ASSERT_FALSE(faceless);
    auto line = [](const char* name) {
        return fmt::format("— у героя «{}» нет портрета в мире: позови korvaned world portrait — человек выберет "
                           "портрет и утвердит лист героя кнопками, и снимать его можно после этого. Без "
                           "утверждённого лица каждый кадр рисовал бы героя заново",
                           name);
    };
    EXPECT_EQ(faceless.error().message(), ClipError::bad_script(line("Anna") + "\n" + line("Boris")).message());
    EXPECT_FALSE(fs::exists(st.videos));

    // A blank key stops the whole shoot before the folder too.
    auto keyless = shoot_unattended(clip_script(), nullptr, st.videos, " \t", ShootModels{});
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error().message(), "ключ fal.ai не задан — генерировать нечем");
    EXPECT_FALSE(fs::exists(st.videos));
    EXPECT_TRUE(st.fal.requests().empty());
}

TEST(ShootLoad, InAWorldTheWorldsCardsAndStyleAreShot) {
    ClipState st;
    st.world("Сказка", {{"ANNA ", "red hair", "green coat"}}, Style{" noir ", "   ", "", ""});
    auto world = store_clip_worlds(st.worlds)->open("Сказка").value();
    Script s = clip_script();
    s.character = Character{"anna", "anyone", "anything"};
    auto folder = shoot_load(s, world, st.videos, ShootMode::Сам);
    ASSERT_TRUE(folder) << folder.error().message();
    Script stored = Script::from_json(slurp(*folder / "сценарий.json")).value();
    EXPECT_EQ(stored.character, (Character{"ANNA ", "red hair", "green coat"}));
    EXPECT_EQ(stored.style, (Style{"noir", "amber", "35mm", ""}));
    EXPECT_EQ(load_hod(*folder).value().мир, "Сказка");
    // The cast script is what a second run compares with, so it resumes.
    std::string id = load_hod(*folder).value().id;
    ASSERT_TRUE(shoot_load(s, world, st.videos, ShootMode::Сам));
    EXPECT_EQ(load_hod(*folder).value().id, id);
}

TEST(ShootLoad, ALockedFolderIsBusyAtOnce) {
    ClipState st;
    const fs::path folder = st.clip_folder("Дверь");
    fs::create_directories(folder);
    auto held = try_clip_lock(folder);
    ASSERT_TRUE(held);
    auto r = shoot_load(clip_script(), nullptr, st.videos, ShootMode::Сам);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ClipError::Kind::Busy);
    EXPECT_FALSE(fs::exists(folder / "ход.json"));
}

// Each way out of a run before any step leaves the caller's own budget in place.
TEST(ShootStart, FailuresBeforeTheSteps) {
    ClipState st;
    struct Row {
        const char* name;
        std::function<void(const fs::path& folder)> spoil;
        std::string key;
        std::string message;
    };
    const Row rows[] = {
        {"blank key", [](const fs::path&) {}, "  ", "ключ fal.ai не задан — генерировать нечем"},
        {"no record", [](const fs::path& f) { fs::remove(f / "ход.json"); }, "k", ""},
        {"script unreadable", [](const fs::path& f) { spit(f / "сценарий.json", "{\"title\": 1}"); }, "k",
         "сценарий съёмки не читается: "},
        {"script without shots",
         [](const fs::path& f) {
             Script s = clip_script();
             s.shots.clear();
             spit(f / "сценарий.json", bytes_of(s));
         },
         "k", "в сценарии нет кадров"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::path folder = shoot_load(clip_script(), nullptr, st.videos, ShootMode::Сам).value();
        r.spoil(folder);
        TaskBudgetScope outer("снаружи", 1, 1);
        auto end = shoot_start(folder, r.key, ShootModels{}, nullptr, silent_messenger());
        ASSERT_FALSE(end);
        if (r.message.empty()) EXPECT_EQ(end.error().kind, ClipError::Kind::Fs);
        else EXPECT_TRUE(end.error().message().starts_with(r.message)) << end.error().message();
        EXPECT_EQ(TaskBudget::current()->label, "снаружи");
        fs::remove_all(folder);
    }
    EXPECT_TRUE(st.fal.requests().empty());

    // Another run in the folder: the start waits its bound, then gives up.
    fs::path folder = shoot_load(clip_script(), nullptr, st.videos, ShootMode::Сам).value();
    auto held = try_clip_lock(folder);
    auto end = shoot_start(folder, st.key, ShootModels{}, nullptr, silent_messenger(),
                           {std::chrono::milliseconds(50), std::chrono::milliseconds(10)});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ClipError::Kind::Busy);
}

namespace {

// Notes the thread's budget whenever the shoot talks to it.
class BudgetWitness final : public Messenger {
public:
    std::expected<void, ClipError> ask(std::string_view) override {
        seen = TaskBudget::current();
        return {};
    }
    std::expected<void, ClipError> deliver(const fs::path&, std::string_view) override { return ask({}); }
    std::optional<TaskBudget> seen;
};

}  // namespace

// The run's budget is the estimate's, for the stored mode (none counting as "Сам"), and only for the run.
TEST(ShootStart, TheRunsBudgetAndHowItEnds) {
    ClipState st;
    Script s = shots_of({6, 6, 6, 6, 6});
    fs::path folder = shoot_load(s, nullptr, st.videos, std::nullopt).value();  // waits at "Сюжет" for its mode
    auto witness = std::make_shared<BudgetWitness>();
    TaskBudgetScope outer("снаружи", 1, 1);
    auto end = shoot_start(folder, st.key, ShootModels{}, nullptr, witness);
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_TRUE(std::holds_alternative<ShootWaiting>(*end));
    ASSERT_TRUE(witness->seen);
    EXPECT_EQ(witness->seen->label, "ролик «Дверь»");
    EXPECT_NEAR(witness->seen->cap_usd, 7.52, 1e-9);
    EXPECT_EQ(witness->seen->max_calls, 36u);
    EXPECT_EQ(TaskBudget::current()->label, "снаружи");
    EXPECT_TRUE(try_clip_lock(folder));  // the run's lock went with it

    Ход h = load_hod(folder).value();
    h.этап = ShootStage::Отменён;
    ASSERT_TRUE(save_hod(folder, h));
    end = shoot_start(folder, st.key, ShootModels{}, nullptr, witness);
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<ShootCancelled>(*end));

    // A finished record is not shot again by a run of its folder.
    h.этап = ShootStage::Готово;
    ASSERT_TRUE(save_hod(folder, h));
    end = shoot_start(folder, st.key, ShootModels{}, nullptr, witness);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), fmt::format("ролик «Дверь» уже снят: {}", (folder / "ролик.mp4").string()));
    EXPECT_TRUE(st.fal.requests().empty());
}

namespace {

// Tells, whenever the shoot asks, whether another run could take the folder then.
class LockWitness final : public Messenger {
public:
    explicit LockWitness(fs::path folder) : folder_(std::move(folder)) {}
    std::expected<void, ClipError> ask(std::string_view) override {
        auto other = try_clip_lock(folder_);
        busy_seen = !other && other.error().kind == ClipError::Kind::Busy;
        return {};
    }
    std::expected<void, ClipError> deliver(const fs::path&, std::string_view) override { return ask({}); }
    std::optional<bool> busy_seen;

private:
    fs::path folder_;
};

}  // namespace

// The folder's lock goes from the preparation straight to the run and only then away: another run cannot take
// the folder in between, and one that tries is refused at once without touching it.
TEST(ShootOpen, TheLockIsHeldFromThePreparationToTheEndOfTheRun) {
    ClipState st;
    const Script s = clip_script();
    auto loaded = shoot_open(s, nullptr, st.videos, std::nullopt);  // waits at "Сюжет": the run asks at once
    ASSERT_TRUE(loaded) << loaded.error().message();
    const fs::path folder = loaded->folder;
    EXPECT_EQ(folder, st.clip_folder("Дверь"));

    // A script of the same title would set this shoot aside.
    Script other = clip_script();
    other.logline = "другая история";
    auto second = shoot_load(other, nullptr, st.videos, ShootMode::Сам);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ClipError::Kind::Busy);
    EXPECT_EQ(slurp(folder / "сценарий.json"), bytes_of(s));
    EXPECT_FALSE(fs::exists(folder / "старое"));

    auto witness = std::make_shared<LockWitness>(folder);
    auto end = shoot_start(std::move(*loaded), st.key, ShootModels{}, nullptr, witness);
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_TRUE(std::holds_alternative<ShootWaiting>(*end));
    EXPECT_EQ(witness->busy_seen, true);
    EXPECT_TRUE(try_clip_lock(folder));  // gone with the run
}

// While an unattended shoot runs, a second one into the same folder is refused at once.
TEST(ShootUnattended, ASecondRunnerIsBusyAtOnce) {
    ClipState st;
    FalScript failed;
    failed.end = FalScript::End::Failed;
    st.fal.script(ShootModels{}.image_model, failed);
    const fs::path folder = st.clip_folder("Дверь");
    std::optional<ClipError> second;
    st.fal.on_status([&](const std::string&) {
        if (second) return;
        auto r = shoot_load(clip_script(), nullptr, st.videos, ShootMode::Сам);
        second = r ? ClipError::other("взял папку") : r.error();
    });
    auto clip = shoot_unattended(clip_script(), nullptr, st.videos, st.key, ShootModels{});
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error().kind, ClipError::Kind::Fal);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, ClipError::Kind::Busy);
    EXPECT_TRUE(try_clip_lock(folder));
}
