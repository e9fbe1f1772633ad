#include "video/script_check.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "clip_fixture.h"
#include "video/clip_error.h"

using namespace kv;

namespace {

Shot shot(Beat beat, std::uint32_t seconds, std::vector<std::string> who = {}) {
    return kv::testing::clip_shot(beat, seconds, "Дверь", std::move(who));
}

// Passes both checks inside a world holding Anna.
Script good() {
    Script s;
    s.title = "Дверь";
    s.logline = "о двери";
    s.style = Style{"warm film", "amber", "35mm", ""};
    s.character = Character{"Anna", "young woman", "coat"};
    s.shots = {shot(Beat::Hook, 4), shot(Beat::Turn, 5), shot(Beat::Payoff, 4)};
    return s;
}

std::string in_range(int shot, std::uint32_t seconds) {
    return fmt::format("кадр {}: {} с — кадр идёт от трёх до десяти секунд: короче видеомодель не снимает, а один "
                       "план дольше десяти зритель доматывает",
                       shot, seconds);
}

std::string placeholder(std::string_view label, std::string_view text) {
    return fmt::format("{}: «{}» — это заполнитель из образца, а не сценарий. Образец показывает поля, а не "
                       "содержание: напиши своё",
                       label, text);
}

const std::string kPostcard0 =
    "кадров всего 0 — это открытка, а не ролик: истории нужны хотя бы начало, поворот и развязка";

}  // namespace

TEST(CheckScript, Rules) {
    const std::vector<std::string> anna = {"Anna"};
    struct Row {
        const char* name;
        std::function<void(Script&)> change;
        std::vector<std::string> world;
        std::vector<std::string> problems;
    };
    const Row rows[] = {
        {"good", [](Script&) {}, anna, {}},
        {"no shots", [](Script& s) { s.shots.clear(); }, anna, {"в сценарии нет ни одного кадра", kPostcard0}},
        {"one shot", [](Script& s) { s.shots.resize(1); }, anna,
         {"кадров всего 1 — это открытка, а не ролик: истории нужны хотя бы начало, поворот и развязка"}},
        {"sixteen shots", [](Script& s) { s.shots.assign(16, shot(Beat::Build, 5)); }, anna,
         {"кадров 16 — вертикальный ролик держит до 15: больше — это уже серия, снимай её несколькими роликами"}},
        {"ten long shots", [](Script& s) { s.shots.assign(10, shot(Beat::Build, 10)); }, anna,
         {"ролик на 100 с — вертикальный ролик держит до 90 с: сократи план"}},
        {"short and long shots", [](Script& s) { s.shots[0].seconds = 2, s.shots[2].seconds = 11; }, anna,
         {in_range(1, 2), in_range(3, 11)}},
        {"no heroes in a world", [](Script& s) { s.character.reset(); }, anna,
         {"в сценарии нет героев, хотя в мире они есть"}},
        {"no heroes, no world", [](Script& s) { s.character.reset(); }, {}, {}},
        {"hero named loosely", [](Script& s) { s.character->name = "  anna "; }, anna, {}},
        {"Cyrillic case differs", [](Script& s) { s.character->name = "анна"; }, {"Анна"},
         {"героя «анна» нет в мире: заведи карточку (korvaned world character) и позови съёмку снова. Убирать "
          "героя из кадра, если он нужен по сюжету, нельзя — это будет другой ролик"}},
        {"two heroes, who unsaid",
         [](Script& s) {
             s.characters = {{"Boris", "man", "suit"}};
             for (auto& x : s.shots) x.who = {"Anna"};
             s.shots[1].who.clear();
         },
         {}, {"кадр 2: героев несколько, а кто в кадре — не сказано"}},
        {"who names a stranger", [](Script& s) { s.shots[2].who = {"anna", " Вера "}; }, {},
         {"кадр 3: « Вера » не из этого ролика"}},
        {"who without heroes", [](Script& s) { s.character.reset(), s.shots[0].who = {"Anna"}; }, {},
         {"кадр 1: «Anna» не из этого ролика"}},
        {"Russian in the shot fields",
         [](Script& s) {
             s.shots[0].action = "she opens the дверь";
             s.shots[1].eyeline = "на Ёлку";
             s.shots[1].end = "ё";
             s.shots[1].caption = "по-русски";
             s.shots[1].continuity = "то же место";
         },
         {},
         {"кадр 1: действие по-русски — модель кадра понимает английский",
          "кадр 2: взгляд по-русски — модель кадра понимает английский",
          "кадр 2: конец по-русски — модель кадра понимает английский"}},
        {"other Cyrillic letters", [](Script& s) { s.shots[0].camera = "ѣ Ґ"; }, {}, {}},
        {"Russian style",
         [](Script& s) {
             s.style.palette = "янтарь";
             s.style.avoid = "текст";
         },
         {}, {"стиль, палитра: по-русски — модель кадра понимает английский"}},
        {"placeholders",
         [](Script& s) {
             s.logline = "  Одна фраза: о чём это\n";
             s.title = "название ролика";
             s.shots[0].caption = "Второй титр";
             s.shots[1].caption = "Второй титр";
             s.shots[1].light = "";
             s.character->wardrobe = "во что одет второй";
         },
         {},
         {placeholder("логлайн", "Одна фраза: о чём это"), placeholder("герой, одежда", "во что одет второй"),
          placeholder("кадр 1, титр", "Второй титр"), placeholder("кадр 2, титр", "Второй титр")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Script s = good();
        row.change(s);
        EXPECT_EQ(check_script(s, row.world), row.problems);
    }

    // The sample itself is nothing but placeholders and is refused as such.
    auto sample = check_script(sample_script(), {});
    EXPECT_NE(std::ranges::find(sample, placeholder("название", "Название ролика")), sample.end());
    EXPECT_NE(std::ranges::find(sample, placeholder("кадр 2, continuity", "what matches the first shot")),
              sample.end());

    EXPECT_EQ(ClipError::from_problems(check_script(Script{.title = "t"}, {})).message(),
              "сценарий не годится: — в сценарии нет ни одного кадра\n— " + kPostcard0);
}

TEST(CheckShot, Rules) {
    struct Row {
        const char* name;
        std::function<void(Script&)> change;
        std::vector<std::string> problems;
    };
    const Row rows[] = {
        {"good", [](Script&) {}, {}},
        {"no shots", [](Script& s) { s.shots.clear(); }, {"в сценарии нет кадров", "нет кадра-зацепки: первые секунды не удержат"}},
        {"no shots with an advert",
         [](Script& s) { s.shots.clear(), s.ad = Ad{"p", "c", "t", Placement::End}; },
         {"в сценарии нет кадров", "нет кадра-зацепки: первые секунды не удержат",
          "реклама заявлена, но рекламного кадра нет"}},
        {"advert shot, no hook",
         [](Script& s) { s.ad = Ad{"p", "c", "t", Placement::Woven}, s.shots[0].beat = Beat::Ad; },
         {"нет кадра-зацепки: первые секунды не удержат"}},
        {"short action", [](Script& s) { s.shots[1].action = " she\topens\n the "; },
         {"кадр 2: описание слишком куцее, модель дорисует что угодно"}},
        {"four words", [](Script& s) { s.shots[1].action = "she opens the door"; }, {}},
        {"2 and 11 seconds", [](Script& s) { s.shots[0].seconds = 2, s.shots[1].seconds = 11; }, {}},
        {"0 and 13 seconds", [](Script& s) { s.shots[0].seconds = 0, s.shots[1].seconds = 13; },
         {"кадр 1: длительность 0 с — вне разумного", "кадр 2: длительность 13 с — вне разумного"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Script s = good();
        row.change(s);
        EXPECT_EQ(check_shot(s), row.problems);
    }
}
