#include "video/director.h"

#include <gtest/gtest.h>

using namespace kv;

namespace {

// The prompt of a scheduled video job outside a world, written out as the brain receives it.
const std::string kGolden = R"(Ты режиссёр коротких вертикальных роликов. Не «опиши картинки» — сними сцену: у тебя есть герой, место, конфликт и полминуты, чтобы зритель не пролистал.

Тема: Утро в кофейне
Хронометраж: около 30 секунд, кадров 5–8.

Как думает режиссёр:
— первые полторы секунды решают всё: в кадре-зацепке должно происходить действие, а не стоять красивая картинка;
— крупности чередуются. Три общих плана подряд усыпляют, три крупных — душат: деталь после общего читается как акцент, общий после крупного — как выдох;
— движение камеры оправдано событием. Наезд подчёркивает решение, отъезд открывает обстоятельства, статика даёт рассмотреть; движение «просто чтобы двигалось» выглядит как реклама мебели;
— свет это настроение, а не освещённость: жёсткий контровой и мягкий рассеянный рассказывают разное об одном и том же лице;
— каждый кадр меняет положение дел. Кадр, после которого ничего не изменилось, вырезают первым.

Верни только JSON без пояснений:
{"title":"…","logline":"о чём это одной фразой","style":{"look":"жанр и фактура","palette":"цвет и свет всего ролика","camera":"оптика: фокусное, глубина, характер съёмки","avoid":"чего в кадре быть не должно"},"character":{"name":"…","appearance":"внешность подробно","wardrobe":"одежда"},"shots":[{"beat":"hook|build|turn|payoff|ad","action":"что происходит, с глаголом","shot_size":"extreme close-up|close-up|medium shot|wide shot|over the shoulder","camera":"движение: slow push in, handheld follow, static…","light":"свет этой сцены","eyeline":"куда смотрит герой","who":["кто в кадре, именами из character/characters"],"caption":"титр по-русски","seconds":4,"end":"каким состоянием фрагмент кончается","continuity":"что совпадает с предыдущим кадром: место, реквизит, время суток"}]}

Требования:
— по-русски пиши только caption: это титр на экране. Всё остальное, включая внешность и одежду героя, — по-английски: эти строки читает видеомодель, и на русском она рисует не то;
— action — действие, а не описание картинки: «she pours coffee, steam rises», а не «кофе на столе»;
— герой один и тот же во всех кадрах, внешность опиши один раз в character и не меняй;
— continuity заполняй у каждого кадра кроме первого: без этого кадры не склеятся;
— первый кадр — beat="hook": он решает, будут ли смотреть дальше;
— end — по желанию: чем кадр кончается, одной фразой по-английски; видеомодель получает его подсказкой к движению;
— seconds у каждого кадра — от 3 до 10: короче трёх видеомодель не снимает, а один план дольше десяти зритель доматывает;
— who заполняй, когда героев больше одного: иначе непонятно, кто в кадре;
— история должна разрешаться, а не обрываться.)";

const std::string kLength = "Хронометраж: около 30 секунд, кадров 5–8.";

std::string replaced(std::string text, const std::string& what, const std::string& with) {
    auto at = text.find(what);
    EXPECT_NE(at, std::string::npos);
    return text.replace(at, what.size(), with);
}

// A cut-off answer ends right before the first occurrence of `marker` after `from`.
std::string cut_before(const std::string& text, std::string_view marker, std::size_t from = 0) {
    auto at = text.find(marker, from);
    EXPECT_NE(at, std::string::npos) << marker;
    return text.substr(0, at);
}

const std::string kScript = R"({
  "title": "Утро",
  "style": {"look": "warm film", "palette": "amber", "camera": "35mm"},
  "character": {"name": "Анна", "appearance": "young woman", "wardrobe": "coat"},
  "shots": [
    {"beat": "hook", "action": "she drops the cup", "caption": "Ой } ] \"нет\"", "who": ["Анна"], "seconds": 4},
    {"beat": "turn", "action": "she laughs at the mess", "caption": "Второй", "who": ["Анна"], "seconds": 5},
    {"beat": "payoff", "action": "she pours a new cup", "caption": "Третий", "who": ["Анна"], "seconds": 4}
  ]
})";

}  // namespace

TEST(DirectorPrompt, ScheduledJobGoldens) {
    DirectorBrief brief{.topic = "Утро в кофейне"};
    EXPECT_EQ(director_prompt(brief), kGolden);

    // A world of nothing but blanks adds nothing; a real one stands before the length line, trimmed.
    brief.world = "  \n \n";
    EXPECT_EQ(director_prompt(brief), kGolden);
    brief.world = "\n  Мир «Кофейня»: Анна и Борис держат кофейню.\n";
    EXPECT_EQ(director_prompt(brief),
              replaced(kGolden, "Тема: Утро в кофейне\n" + kLength,
                       "Тема: Утро в кофейне\n\nМир «Кофейня»: Анна и Борис держат кофейню.\nЭто серия в "
                       "существующем мире. Бери героев отсюда и продолжай                  историю, а не начинай "
                       "заново.\n\n" +
                           kLength));

    brief.world.clear();
    brief.ad = AdBrief{"Зерно", "бодрит", "Закажи"};
    EXPECT_EQ(director_prompt(brief),
              replaced(kGolden, kLength,
                       kLength +
                           "\nРекламная вставка обязательна: продукт «Зерно», одно обещание «бодрит», призыв "
                           "«Закажи». Она должна быть частью истории, а не приклеена в конец: зритель отматывает "
                           "ровно то, что выглядит как реклама. Кадр с beat=\"ad\"."));
}

TEST(ParseScriptAnswer, TextAroundAndCutOffAnswers) {
    auto shots = [](const std::optional<Script>& s) { return s ? static_cast<int>(s->shots.size()) : -1; };
    struct Row {
        const char* name;
        std::string answer;
        int shots;  // -1: none
    };
    const Row rows[] = {
        {"fenced", "Вот сценарий:\n```json\n" + kScript + "\n```\nУдачи!", 3},
        {"no brace", "сценария не будет", -1},
        {"no shots", R"({"title":"t","shots":[]})", -1},
        {"inside the second shot", cut_before(kScript, "she laughs"), 1},
        {"inside the second caption", cut_before(kScript, "Второй"), 1},
        {"inside the third shot", cut_before(kScript, "she pours"), 2},
        {"after the third shot", cut_before(kScript, "\n  ]"), 3},
        {"inside the first caption, past its brackets", cut_before(kScript, "нет"), -1},
        {"inside the first shot", cut_before(kScript, "she drops"), -1},
        {"inside the style", cut_before(kScript, "amber"), -1},
        {"just the brace", "{", -1},
        {"two objects", kScript + "\n" + kScript, -1},
        {"a smiley after", kScript + " :-}", -1},
        {"braces after", kScript + " {а вот ещё}", -1},
        {"an open brace after", kScript + " :-{", 3},
        {"a brace before", "{ну вот\n" + kScript, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(shots(parse_script_answer(row.answer)), row.shots);
    }

    // The repaired script keeps what was complete, the caption with its brackets and quotes included.
    auto one = parse_script_answer(cut_before(kScript, "she laughs"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->shots[0].caption, "Ой } ] \"нет\"");
    EXPECT_EQ(one->character->name, "Анна");
    EXPECT_EQ(one->title, "Утро");
}
