#include "worlds/casting.h"

#include <regex>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/process.h"
#include "brain/spend_journal.h"
#include "brain/task_budget.h"
#include "fal/fal_world.h"
#include "settings/http_client.h"
#include "video/paid_request.h"
#include "fal/fal.h"

using namespace kv;
using namespace std::chrono_literals;
using kv::testing::FalScript;
using kv::testing::slurp;
using kv::testing::spit;
namespace fs = std::filesystem;

namespace {

const std::string kPortraitModel = "fal-ai/nano-banana-pro";
const std::string kSheetModel = "fal-ai/nano-banana-pro/edit";
const std::string kClosing =
    " Full body, standing straight, facing the camera, arms relaxed. Plain light grey studio background, soft even "
    "studio light, photorealistic, sharp focus, 50mm lens. No text, no logos, no props.";

struct Casting : kv::testing::FalWorld {
    World world = create_world(state / "миры", "Сказка").value();
    Casting() {
        EXPECT_TRUE(add_character(world, Character{"Anna", " tall, red hair ", "a green coat"}));
        EXPECT_TRUE(add_character(world, Character{"Аня", "short", ""}));
    }
    fs::path only_folder() const {
        auto all = list_castings(world);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? fs::path() : all.front().first;
    }
};

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(CastHero, DrawsApprovesAndPutsTheOldPortraitAside) {
    Casting c;
    ASSERT_TRUE(set_portrait(c.world, "Anna", "old portrait"));
    spit(sheet_paths(c.world, "Anna").image, "old sheet");
    TaskBudgetScope outer("рабочий день", 5, 100);

    // Another letter case of ASCII finds the card; everything then carries the card's name.
    auto cast = cast_hero(c.world, "anna", "  older, evening light  ", c.key);
    ASSERT_TRUE(cast) << cast.error().message();
    EXPECT_EQ(*cast, "Anna");
    EXPECT_EQ(TaskBudget::current()->label, "рабочий день");

    fs::path folder = c.only_folder();
    Кастинг k = read_casting(folder).value();
    EXPECT_TRUE(std::regex_match(k.id, std::regex("h[0-9a-f]{7}"))) << k.id;
    EXPECT_EQ(folder, castings_dir(c.world) / ("Anna-" + k.id));
    EXPECT_EQ(k.мир, "Сказка");
    EXPECT_EQ(k.герой, "Anna");
    EXPECT_EQ(k.about, "older, evening light");
    EXPECT_EQ(k.шаг, CastingStep::Утверждён);
    Картинка portrait{folder / "портрет-1.jpg", c.fal.file_url("req-1")};
    Картинка sheet{folder / "лист-1.jpg", c.fal.file_url("req-2")};
    EXPECT_EQ(k.варианты, std::vector<Картинка>{portrait});
    EXPECT_EQ(k.выбран, portrait);
    EXPECT_EQ(k.листы, std::vector<Картинка>{sheet});
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{".рисуется", "кастинг.json", "лист-1.jpg", "портрет-1.jpg"}));
    EXPECT_TRUE(names_in(c.queue()).empty());

    // The exact requests, in order: the portrait, then the sheet drawn from the chosen portrait.
    auto submits = c.fal.submits();
    ASSERT_EQ(submits.size(), 2u);
    EXPECT_EQ(submits[0].path, "/" + kPortraitModel);
    EXPECT_EQ(submits[0].body,
              json::Json({{"prompt", "Character reference photo of Anna: tall, red hair. Wearing a green coat. Most "
                                     "important, this overrides the description above: older, evening light." +
                                         kClosing},
                          {"num_images", 1},
                          {"aspect_ratio", "2:3"},
                          {"resolution", "2K"},
                          {"output_format", "jpeg"}})
                  .dump());
    EXPECT_EQ(submits[1].path, "/" + kSheetModel);
    auto body = json::Json::parse(submits[1].body);
    EXPECT_EQ(body["image_urls"], json::Json::array({portrait.url}));
    EXPECT_EQ(body["aspect_ratio"], "16:9");
    EXPECT_TRUE(body["prompt"].get<std::string>().starts_with("Character turnaround reference sheet"));

    // The character's files are the new ones; the old ones lie in старое, the card stays.
    EXPECT_EQ(slurp(portrait_paths(c.world, "Anna").image), c.fal.picture());
    EXPECT_EQ(slurp(portrait_paths(c.world, "Anna").link), portrait.url);
    EXPECT_EQ(slurp(sheet_paths(c.world, "Anna").image), c.fal.picture());
    EXPECT_EQ(slurp(sheet_paths(c.world, "Anna").link), sheet.url);
    auto aside = names_in(c.world.folder / "персонажи" / "старое");
    ASSERT_EQ(aside.size(), 1u);
    fs::path old = c.world.folder / "персонажи" / "старое" / aside[0];
    EXPECT_EQ(slurp(old / "Anna.jpg"), "old portrait");
    EXPECT_EQ(slurp(old / "Anna.лист.jpg"), "old sheet");
    EXPECT_EQ(world_characters(c.world).size(), 2u);

    auto journal = read_spend_journal(0);
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0].note, "портрет героя «Anna», вариант 1");
    EXPECT_EQ(journal[0].usd, 0.15);
    EXPECT_EQ(journal[2].note, "лист героя «Anna»");
    // A portrait is booked as a portrait, never as a clip.
    for (const auto& e : journal) EXPECT_EQ(e.source, SpendSource::portraits);
}

TEST(CastHero, FailuresAndTheirTexts) {
    struct Row {
        const char* name;
        std::string hero;
        std::string key;
        std::optional<FalScript> portrait, sheet;
        std::string error;
        bool creates;                // a casting folder exists afterwards
        std::optional<CastingStep> step;
        std::string printed;
    };
    const std::string missing = "сценарий не годится: — героя «{}» нет в мире: заведи карточку (korvaned world "
                                "character) — портрет рисуется по ней";
    FalScript failed{.end = FalScript::End::Failed};
    FalScript broken{.end = FalScript::End::Failed};
    const std::string refused = R"(fal.ai ответил 200: состояние FAILED: {"error":"out of memory","status":"FAILED"})";
    const Row rows[] = {
        {"blank key", "Anna", "  ", {}, {}, "ключ fal.ai не задан — генерировать нечем", false, {}, ""},
        {"no card", "Бэла", "k", {}, {}, fmt::format(fmt::runtime(missing), "Бэла"), false, {}, ""},
        {"Cyrillic case is not folded", "аня", "k", {}, {}, fmt::format(fmt::runtime(missing), "аня"), false, {}, ""},
        {"the portrait fails", "Anna", "k", failed, {}, refused, true, CastingStep::Портрет,
         "портрет, вариант 1, не вышел: " + refused + "\n"},
        {"the sheet fails", "Anna", "k", {}, broken, refused, true, CastingStep::Лист, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Casting c;
        if (row.portrait) c.fal.script(kPortraitModel, *row.portrait);
        if (row.sheet) c.fal.script(kSheetModel, *row.sheet);
        TaskBudgetScope outer("раньше", 1, 1);
        ::testing::internal::CaptureStdout();
        auto r = cast_hero(c.world, row.hero, "d", row.key == "k" ? c.key : row.key);
        std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), row.error);
        EXPECT_EQ(out, row.printed);
        EXPECT_EQ(TaskBudget::current()->label, "раньше");
        EXPECT_EQ(fs::exists(castings_dir(c.world)), row.creates);
        if (row.step) { EXPECT_EQ(read_casting(c.only_folder()).value().шаг, *row.step); }
    }
}

TEST(CastHero, ResumesWithoutPayingTwiceAndCancelsForAnotherDescription) {
    Casting c;
    {
        // A quit while the sheet is awaited: the sheet's paid request stays for the next run.
        StopFlag stop = make_stop_flag();
        c.fal.hold(kSheetModel, true);
        c.fal.on_status([&](const std::string& id) { if (id == "req-2") stop->store(true); });
        StopScope scope(stop);
        ASSERT_FALSE(cast_hero(c.world, "Anna", "evening", c.key));
        c.fal.on_status({});
        c.fal.hold(kSheetModel, false);
    }
    fs::path folder = c.only_folder();
    EXPECT_TRUE(fs::exists(folder / "лист-1.запрос"));

    // The same description (but for blanks at the ends): the same folder, the chosen portrait, the paid sheet.
    c.fal.script(kSheetModel, FalScript{});
    ::testing::internal::CaptureStdout();
    auto again = cast_hero(c.world, "Anna", " evening\n", c.key);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(out, "лист героя «Anna»: досматриваю оплаченный запрос req-2\n");
    EXPECT_EQ(c.only_folder(), folder);
    Кастинг k = read_casting(folder).value();
    EXPECT_EQ(k.шаг, CastingStep::Утверждён);
    const Картинка portrait{folder / "портрет-1.jpg", c.fal.file_url("req-1")};
    EXPECT_EQ(k.варианты, std::vector<Картинка>{portrait});
    EXPECT_EQ(k.выбран, portrait);
    EXPECT_EQ(k.листы, (std::vector<Картинка>{{folder / "лист-1.jpg", c.fal.file_url("req-2")}}));
    EXPECT_EQ(c.fal.submits().size(), 2u);
    EXPECT_EQ(slurp(portrait_paths(c.world, "Anna").link), c.fal.file_url("req-1"));

    // A finished casting is never resumed; an unfinished one of another description is cancelled.
    c.fal.script(kPortraitModel, FalScript{.end = FalScript::End::Failed});
    ::testing::internal::CaptureStdout();
    ASSERT_FALSE(cast_hero(c.world, "Anna", "evening", c.key));
    ASSERT_FALSE(cast_hero(c.world, "Anna", "morning", c.key));
    ::testing::internal::GetCapturedStdout();
    std::map<CastingStep, int> steps;
    for (const auto& [f, rec] : list_castings(c.world)) ++steps[rec.шаг];
    EXPECT_EQ(list_castings(c.world).size(), 3u);
    EXPECT_EQ(steps[CastingStep::Утверждён], 1);
    EXPECT_EQ(steps[CastingStep::Отменён], 1);
    EXPECT_EQ(steps[CastingStep::Портрет], 1);
}

TEST(CastHero, ASecondRunOnTheFolderOrTheHeroIsBusy) {
    Casting c;
    auto folder = prepare_casting(c.world, "Anna", "d");
    ASSERT_TRUE(folder);
    auto held = busy_lock(*folder, ".рисуется", 0ms);
    ASSERT_TRUE(held);
    auto r = cast_hero(c.world, "Anna", "d", c.key, CastingWaits{20ms, 5ms});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ClipError::busy(folder->string()));
    held->release();

    // Another casting of the hero, whatever its description or the letter case of the name asked for.
    auto hero = busy_lock(castings_dir(c.world), ".рисуется-Anna", 0ms);
    ASSERT_TRUE(hero);
    int waited = 0;
    auto other = cast_hero(c.world, "anna", "another", c.key, CastingWaits{20ms, 5ms, [&] { ++waited; }});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), ClipError::busy(castings_dir(c.world).string()));
    EXPECT_EQ(waited, 1);
    EXPECT_TRUE(c.fal.requests().empty());
    EXPECT_EQ(list_castings(c.world).size(), 1u);
    EXPECT_EQ(read_casting(*folder).value().шаг, CastingStep::Портрет);
}

// A download that fails after the result was paid (here the file cannot land, as on a full disk) keeps the
// result's address, and the next run fetches it without paying again.
TEST(CastHero, AFailedDownloadIsTakenUpUnpaid) {
    Casting c;
    auto folder = prepare_casting(c.world, "Anna", "evening");
    ASSERT_TRUE(folder);
    fs::create_directories(*folder / "портрет-1.jpg" / "занято");
    ::testing::internal::CaptureStdout();
    auto failed = cast_hero(c.world, "Anna", "evening", c.key);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ClipError::Kind::Fs);
    EXPECT_TRUE(out.starts_with("портрет, вариант 1, не вышел: файловая система: ")) << out;
    EXPECT_EQ(slurp(*folder / "портрет-1.ссылка"), c.fal.file_url("req-1"));
    EXPECT_FALSE(fs::exists(*folder / "портрет-1.запрос"));
    EXPECT_TRUE(names_in(c.queue()).empty());

    fs::remove_all(*folder / "портрет-1.jpg");
    auto cast = cast_hero(c.world, "Anna", "evening", c.key);
    ASSERT_TRUE(cast) << cast.error().message();
    auto submits = c.fal.submits();
    ASSERT_EQ(submits.size(), 2u);
    EXPECT_EQ(submits[1].path, "/" + kSheetModel);
    EXPECT_EQ(c.fal.file_fetches("req-1"), 2);
    Кастинг k = read_casting(*folder).value();
    EXPECT_EQ(k.шаг, CastingStep::Утверждён);
    EXPECT_EQ(k.выбран, (Картинка{*folder / "портрет-1.jpg", c.fal.file_url("req-1")}));
    EXPECT_EQ(names_in(*folder), (std::vector<std::string>{".рисуется", "кастинг.json", "лист-1.jpg", "портрет-1.jpg"}));
    EXPECT_EQ(read_spend_journal(0).size(), 4u);

    // The sheet likewise: the resumed casting keeps its portrait and fetches the paid sheet.
    auto next = prepare_casting(c.world, "Anna", "morning");
    ASSERT_TRUE(next);
    fs::create_directories(*next / "лист-1.jpg" / "занято");
    ASSERT_FALSE(cast_hero(c.world, "Anna", "morning", c.key));
    EXPECT_EQ(slurp(*next / "лист-1.ссылка"), c.fal.file_url("req-4"));
    EXPECT_EQ(read_casting(*next).value().шаг, CastingStep::Лист);
    fs::remove_all(*next / "лист-1.jpg");
    ASSERT_TRUE(cast_hero(c.world, "Anna", "morning", c.key));
    EXPECT_EQ(c.fal.submits().size(), 4u);
    k = read_casting(*next).value();
    EXPECT_EQ(k.шаг, CastingStep::Утверждён);
    EXPECT_EQ(k.выбран, (Картинка{*next / "портрет-1.jpg", c.fal.file_url("req-3")}));
    EXPECT_EQ(k.листы, (std::vector<Картинка>{{*next / "лист-1.jpg", c.fal.file_url("req-4")}}));
    EXPECT_EQ(slurp(portrait_paths(c.world, "Anna").link), c.fal.file_url("req-3"));
    EXPECT_EQ(slurp(sheet_paths(c.world, "Anna").link), c.fal.file_url("req-4"));
    EXPECT_EQ(names_in(*next), (std::vector<std::string>{".рисуется", "кастинг.json", "лист-1.jpg", "портрет-1.jpg"}));
}

// A sheet download that fails for a whole run (the service answers 503 to each try): the next run fetches that
// sheet for the portrait it was drawn from, so the casting ends with one portrait and one sheet paid, and the
// approved sheet is the approved portrait's.
TEST(CastHero, ASheetDownloadThatFailsEndsWithTwoRequestsAndOneFace) {
    Casting c;
    kv::testing::FakeResponse unavailable{.status = 503, .body = R"({"detail":"later"})"};
    c.fal.script(kSheetModel, FalScript{.file_faults = {unavailable, unavailable, unavailable}});
    auto failed = cast_hero(c.world, "Anna", "evening", c.key);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "сеть: ответ 503 (сервис недоступен)");
    auto cast = cast_hero(c.world, "Anna", "evening", c.key);
    ASSERT_TRUE(cast) << cast.error().message();

    auto submits = c.fal.submits();
    ASSERT_EQ(submits.size(), 2u);
    Кастинг k = read_casting(c.only_folder()).value();
    EXPECT_EQ(k.шаг, CastingStep::Утверждён);
    ASSERT_TRUE(k.выбран);
    EXPECT_EQ(json::Json::parse(submits[1].body)["image_urls"], json::Json::array({k.выбран->url}));
    EXPECT_EQ(slurp(portrait_paths(c.world, "Anna").link), k.выбран->url);
    EXPECT_EQ(slurp(sheet_paths(c.world, "Anna").link), c.fal.file_url("req-2"));
    EXPECT_EQ(c.fal.file_fetches("req-2"), 4);
}

// What is left of a sheet is taken up only for the portrait it was drawn from; a sheet of another portrait stays
// where it lies and the chosen portrait gets a sheet of its own under the next number.
TEST(CastHero, ASheetOfAnotherPortraitIsNeverApproved) {
    struct Row {
        const char* name;
        bool two_variants;                // the casting drew a portrait before the chosen one
        std::optional<std::string> tie;   // what лист-1.портрет says; none: no such file
        bool taken;                       // лист-1 becomes the approved sheet, nothing paid
    };
    const Row rows[] = {
        {"tied to the chosen portrait", true, "chosen", true},
        {"tied to the earlier portrait", true, "earlier", false},
        {"untied, after two portraits", true, std::nullopt, false},
        {"untied, the only portrait", false, std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Casting c;
        fs::path folder = prepare_casting(c.world, "Anna", "evening").value();
        Кастинг k = read_casting(folder).value();
        const Картинка earlier{folder / "портрет-1.jpg", "https://fal.example/earlier.jpg"};
        const Картинка chosen{folder / (row.two_variants ? "портрет-2.jpg" : "портрет-1.jpg"),
                              "https://fal.example/chosen.jpg"};
        if (row.two_variants) k.варианты.push_back(earlier);
        k.варианты.push_back(chosen);
        k.выбран = chosen;
        k.шаг = CastingStep::Лист;
        ASSERT_TRUE(save_casting(k, folder));
        for (const Картинка& p : k.варианты) spit(p.файл, "портрет");
        spit(folder / "лист-1.jpg", "лист");
        spit(folder / "лист-1.ссылка", "https://fal.example/sheet-1.jpg");
        if (row.tie) spit(folder / "лист-1.портрет", *row.tie == "chosen" ? chosen.url : earlier.url);

        auto cast = cast_hero(c.world, "Anna", "evening", c.key);
        ASSERT_TRUE(cast) << cast.error().message();
        Кастинг done = read_casting(folder).value();
        EXPECT_EQ(done.выбран, chosen);
        ASSERT_EQ(done.листы.size(), 1u);
        auto submits = c.fal.submits();
        if (row.taken) {
            EXPECT_TRUE(submits.empty());
            EXPECT_EQ(done.листы[0], (Картинка{folder / "лист-1.jpg", "https://fal.example/sheet-1.jpg"}));
        } else {
            ASSERT_EQ(submits.size(), 1u);
            EXPECT_EQ(submits[0].path, "/" + kSheetModel);
            EXPECT_EQ(json::Json::parse(submits[0].body)["image_urls"], json::Json::array({chosen.url}));
            EXPECT_EQ(done.листы[0], (Картинка{folder / "лист-2.jpg", c.fal.file_url("req-1")}));
            EXPECT_EQ(slurp(folder / "лист-1.ссылка"), "https://fal.example/sheet-1.jpg");
        }
        EXPECT_EQ(slurp(sheet_paths(c.world, "Anna").link), done.листы[0].url);
        EXPECT_EQ(slurp(portrait_paths(c.world, "Anna").link), chosen.url);
    }
}

// Two requests for the same casting, the second made while the first waits for its paid portrait: the second
// waits, then answers with the first one's approved portrait. A request made after that casting ended draws anew.
TEST(CastHero, ARequestThatWaitedForTheSameCastingTakesItsResult) {
    Casting c;
    c.fal.hold(kPortraitModel, true);
    std::atomic<bool> polled{false};
    c.fal.on_status([&](const std::string&) { polled = true; });
    std::expected<std::string, ClipError> first = std::unexpected(ClipError::other("не начат"));
    std::expected<std::string, ClipError> second = first;
    std::thread a([&] { first = cast_hero(c.world, "Anna", "evening", c.key); });
    bool started = kv::testing::eventually([&] { return polled.load(); });

    std::atomic<bool> waiting{false};
    std::thread b([&] {
        second = cast_hero(c.world, "anna", " evening ", c.key, CastingWaits{60s, 5ms, [&] { waiting = true; }});
    });
    bool queued = kv::testing::eventually([&] { return waiting.load(); });
    c.fal.hold(kPortraitModel, false);
    a.join();
    b.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(queued);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, "Anna");

    EXPECT_EQ(c.fal.submits().size(), 2u);
    fs::path folder = c.only_folder();
    Кастинг k = read_casting(folder).value();
    EXPECT_EQ(k.шаг, CastingStep::Утверждён);
    EXPECT_EQ(k.варианты.size(), 1u);
    EXPECT_EQ(slurp(portrait_paths(c.world, "Anna").link), c.fal.file_url("req-1"));
    EXPECT_FALSE(fs::exists(c.world.folder / "персонажи" / "старое"));

    // Asked again once it ended: a re-roll, which puts the approved portrait aside.
    auto again = cast_hero(c.world, "Anna", "evening", c.key);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(c.fal.submits().size(), 4u);
    EXPECT_EQ(list_castings(c.world).size(), 2u);
    EXPECT_EQ(slurp(portrait_paths(c.world, "Anna").link), c.fal.file_url("req-3"));
    EXPECT_EQ(names_in(c.world.folder / "персонажи" / "старое").size(), 1u);
}

TEST(CastingRecord, ReadsStrictlyAndWritesBack) {
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::string> error_part;  // part of the reader's message, none when it reads
    };
    const std::string head = R"("id":"h1234567","мир":"М","герой":"Anna")";
    const Row rows[] = {
        {"the four required keys", "{" + head + R"(,"шаг":"Лист"})", std::nullopt},
        {"step as an object", "{" + head + R"(,"шаг":{"Утверждён":null}} )", std::nullopt},
        {"an unknown key", "{" + head + R"(,"шаг":"Лист","потом":[1]})", std::nullopt},
        {"no step", "{" + head + "}", "missing field `шаг`"},
        {"an unknown step", "{" + head + R"(,"шаг":"Готов"})", "unknown variant `Готов`"},
        {"a repeated key", "{" + head + R"(,"шаг":"Лист","шаг":"Лист"})", "duplicate"},
        {"a wrong type", "{" + head + R"(,"шаг":"Лист","пачка":-1})", "invalid"},
        {"text after the object", "{" + head + R"(,"шаг":"Лист"} x)", ""},
        {"a byte-order mark", "\xef\xbb\xbf{" + head + R"(,"шаг":"Лист"})", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        kv::testing::TempDir dir;
        spit(dir / "кастинг.json", row.text);
        auto r = read_casting(dir.path());
        if (!row.error_part) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->about, "");
            EXPECT_EQ(r->выбран, std::nullopt);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("ход кастинга не читается: ")) << r.error().message();
        EXPECT_NE(r.error().message().find(*row.error_part), std::string::npos) << r.error().message();
    }

    // Every field goes out and reads back unchanged, in the declared order; an unknown key is dropped.
    kv::testing::TempDir dir;
    Кастинг k{"h0a1b2c3", "Мир \"кавычки\"", " Аня ", "строка\nдругая", CastingStep::Лист,
              {{dir / "портрет-1.jpg", "http://x/1"}}, 7, Картинка{dir / "портрет-1.jpg", "http://x/1"},
              {{dir / "лист-1.jpg", "http://x/2"}}, "поправка", true, 3, true, -5};
    ASSERT_TRUE(save_casting(k, dir.path()));
    EXPECT_EQ(read_casting(dir.path()).value(), k);
    EXPECT_FALSE(fs::exists(dir / "кастинг.json.часть"));
    std::string text = slurp(dir / "кастинг.json");
    EXPECT_TRUE(text.starts_with("{\n  \"id\": \"h0a1b2c3\",\n  \"мир\"")) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_LT(text.find("\"ждём\""), text.find("\"начато\""));
    EXPECT_FALSE(read_casting(dir / "нет"));
    EXPECT_EQ(read_casting(dir / "нет").error().kind, ClipError::Kind::Fs);
}

TEST(CastingRecord, UnreadableCastingsAreLeftOutAndNeverResumed) {
    Casting c;
    fs::path broken = castings_dir(c.world) / "Anna-h0000000";
    spit(broken / "кастинг.json", R"({"id":"h0000000","мир":"Сказка","герой":"Anna","about":"d"})");
    EXPECT_TRUE(list_castings(c.world).empty());
    auto folder = prepare_casting(c.world, "Anna", "d");
    ASSERT_TRUE(folder);
    EXPECT_NE(*folder, broken);
    EXPECT_EQ(list_castings(c.world).size(), 1u);
}

TEST(CastingSteps, SheetAndApprovalNeedWhatCameBefore) {
    Casting c;
    auto download = http_client(10s).value();
    Кастинг k;
    k.id = "h1";
    k.мир = "Сказка";
    k.герой = "Бэла";
    EXPECT_EQ(draw_portrait_variants(c.key, c.world, k, c.dir.path(), download, 1).error().message(),
              "карточки героя «Бэла» больше нет в мире");
    EXPECT_EQ(draw_sheet(c.key, k, c.dir.path(), download).error().message(), "портрет не выбран");
    EXPECT_EQ(approve_portrait(c.world, k).error().message(), "портрет не выбран");
    k.выбран = Картинка{c.dir / "p.jpg", "u"};
    EXPECT_EQ(approve_portrait(c.world, k).error().message(), "листа нет");
    EXPECT_TRUE(c.fal.requests().empty());

    // Approval takes the last sheet, not the first.
    spit(c.dir / "p.jpg", "portrait");
    spit(c.dir / "s1.jpg", "first");
    spit(c.dir / "s2.jpg", "second");
    k.герой = "Anna";
    k.листы = {{c.dir / "s1.jpg", "u1"}, {c.dir / "s2.jpg", "u2"}};
    ASSERT_TRUE(approve_portrait(c.world, k));
    EXPECT_EQ(slurp(sheet_paths(c.world, "Anna").image), "second");
    EXPECT_EQ(slurp(sheet_paths(c.world, "Anna").link), "u2");
    EXPECT_EQ(slurp(portrait_paths(c.world, "Anna").image), "portrait");
}

TEST(CastingPrompt, SentencesOnlyForWhatIsSaid) {
    struct Row {
        Character card;
        std::string about, correction, want;
    };
    const Row rows[] = {
        {{"Anna", "tall", "  "}, "", "", "Character reference photo of Anna: tall." + kClosing},
        {{" Anna ", " tall ", " coat "}, " old ", " no hat ",
         "Character reference photo of Anna: tall. Wearing coat. Most important, this overrides the description "
         "above: old. Director's correction, follow it exactly: no hat." + kClosing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.want);
        Кастинг k;
        k.about = row.about;
        k.поправка = row.correction;
        EXPECT_EQ(portrait_prompt(row.card, k), row.want);
    }
}

TEST(FindCharacter, FoldsOnlyAsciiLetters) {
    const std::vector<Character> cast = {{"Anna", "", ""}, {"anna", "second", ""}, {"Аня", "", ""}};
    EXPECT_EQ(find_character_by_name(cast, "ANNA")->name, "Anna");
    EXPECT_EQ(find_character_by_name(cast, "anna")->name, "Anna");
    EXPECT_EQ(find_character_by_name(cast, "Аня")->name, "Аня");
    EXPECT_FALSE(find_character_by_name(cast, "аня"));
    EXPECT_FALSE(find_character_by_name(cast, "Ann"));
    EXPECT_FALSE(find_character_by_name(cast, "Anna "));
}

TEST(CastHero, AKilledRunIsPickedUpWithoutPayingAgain) {
    Casting c;
    c.fal.script(kPortraitModel, FalScript{.end = FalScript::End::Hang});
    std::atomic<bool> polled{false};
    c.fal.on_status([&](const std::string&) { polled = true; });
    process::Command cmd((kv::testing::bin_dir() / "korvane-cast-hero").string());
    cmd.arg("Сказка").arg("Anna").arg("evening").arg(c.key);
    cmd.capture = false;
    auto child = process::Child::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message();
    // Killed while it waits for the portrait it paid for.
    ASSERT_TRUE(kv::testing::eventually([&] { return polled.load(); }));
    child->kill();
    ASSERT_EQ(c.fal.submits().size(), 1u);

    c.fal.script(kPortraitModel, FalScript{});
    ::testing::internal::CaptureStdout();
    auto r = cast_hero(c.world, "Anna", "evening", c.key);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out, "портрет героя «Anna», вариант 1: досматриваю оплаченный запрос req-1\n");
    auto submits = c.fal.submits();
    ASSERT_EQ(submits.size(), 2u);
    EXPECT_EQ(submits[1].path, "/" + kSheetModel);
    Кастинг k = read_casting(c.only_folder()).value();
    EXPECT_EQ(k.шаг, CastingStep::Утверждён);
    EXPECT_EQ(k.выбран, (Картинка{c.only_folder() / "портрет-1.jpg", c.fal.file_url("req-1")}));
    EXPECT_TRUE(names_in(c.queue()).empty());
}

// A request paid from this state folder while its spend journal could not be written: its request file, which only
// this state folder writes, is the proof. The portrait that failed at the service is asked for anew, not refused as
// another state folder's.
TEST(CastHero, ARequestPaidHereWithoutItsJournalLineIsAskedAnew) {
    Casting c;
    fs::create_directories(spend_journal_path());  // a folder where the journal should be: no line can be written
    c.fal.script_next(kPortraitModel, FalScript{.end = FalScript::End::Failed});
    ::testing::internal::CaptureStderr();
    auto failed = cast_hero(c.world, "Anna", "evening", c.key);
    ASSERT_FALSE(failed);
    ASSERT_TRUE(fs::exists(c.only_folder() / "портрет-1.запрос"));
    auto cast = cast_hero(c.world, "Anna", "evening", c.key);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cast) << cast.error().message();
    auto submits = c.fal.submits();
    ASSERT_EQ(submits.size(), 3u);
    EXPECT_EQ(submits[1].path, "/" + kPortraitModel);
    EXPECT_EQ(submits[2].path, "/" + kSheetModel);
    EXPECT_EQ(read_casting(c.only_folder()).value().шаг, CastingStep::Утверждён);
}
