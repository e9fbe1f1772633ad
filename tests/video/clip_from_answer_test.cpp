#include "video/clip_from_answer.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "clip_fixture.h"
#include "worlds/clip_world.h"

using namespace kv;
using namespace kv::testing;
namespace fs = std::filesystem;

TEST(NoScriptText, TheAnswersFirstLineCut) {
    const std::string head = "мозг не вернул сценарий. Ответ: ";
    const std::string long_line(300, 'x');
    std::string cyrillic;  // characters, not bytes, are counted
    for (int i = 0; i < 250; ++i) cyrillic += "ж";
    struct Row {
        std::string answer, tail;
    } rows[] = {
        {"Не могу написать сценарий.\nВторая строка", "Не могу написать сценарий."},
        {"Первая\r\nвторая", "Первая"},
        {"одна строка без конца", "одна строка без конца"},
        {"конец с возвратом\r", "конец с возвратом\r"},
        {"\nвсё во второй", ""},
        {"", ""},
        {long_line + "\n{", std::string(200, 'x')},
        {cyrillic, std::string(text::take_chars(cyrillic, 200))},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.answer.substr(0, 40));
        EXPECT_EQ(no_script_text(r.answer), head + r.tail);
    }
    EXPECT_EQ(text::take_chars(cyrillic, 200).size(), 400u);
}

// Notes alone leave a finished clip a success; a problem makes the same summary the job's failure.
TEST(ClipSummary, NumbersProblemsAndNotes) {
    Script s = clip_script("Кот");
    ClipResult c;
    c.video = "/данные/video/Кот/ролик.mp4";
    c.shots = 3;
    c.seconds = 12;
    c.took_s = 640;
    const std::string head = "ролик «Кот»: 3 кадров, 12 с экранного времени, снято за 640 с — /данные/video/Кот/ролик.mp4";
    EXPECT_EQ(clip_job_result(s, c), head);
    c.notes = {"кадр 2: нет света", "ролик остался немым: сеть: обрыв"};
    EXPECT_EQ(clip_job_result(s, c), head + ". К сценарию: кадр 2: нет света; ролик остался немым: сеть: обрыв");
    c.problems = {"голос: сеть: обрыв"};
    const std::string incomplete = head + ". Собран, но не готов: голос: сеть: обрыв. К сценарию: кадр 2: нет света; "
                                          "ролик остался немым: сеть: обрыв";
    EXPECT_EQ(clip_summary(s, c), incomplete);
    EXPECT_EQ(clip_job_result(s, c), std::unexpected(incomplete));
    c.notes.clear();
    EXPECT_EQ(clip_job_result(s, c), std::unexpected(head + ". Собран, но не готов: голос: сеть: обрыв"));
}

// Every failure that needs no shoot comes before anything is written or paid, in the order the job would meet it.
TEST(ClipFromTheme, FailuresBeforeTheShoot) {
    ClipState st;
    auto worlds = store_clip_worlds(st.worlds);
    const std::string script = "Вот сценарий:\n" + json::to_compact(to_json(clip_script())).value();
    struct Row {
        const char* name;
        std::string answer;
        std::optional<std::string> world;
        bool key;
        std::string failure;
    };
    const Row rows[] = {
        {"world missing", "нет сценария", "Пропавший", true, "мир «Пропавший» не найден: "},
        {"no script", "Не могу.\r\nИзвините", std::nullopt, false, "мозг не вернул сценарий. Ответ: Не могу."},
        {"no key", script, std::nullopt, false, "ключ fal.ai не задан — генерировать нечем"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.key) spit(st.state / "secrets.env", "");
        auto result = clip_from_theme(st.videos, r.answer, r.world, *worlds);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(r.failure)) << result.error();
        if (r.world) {
            EXPECT_TRUE(result.error().ends_with(". Задача обещала серию — вне мира не снимаю")) << result.error();
        }
        EXPECT_FALSE(fs::exists(st.videos));
    }
    EXPECT_TRUE(st.fal.requests().empty());
}
