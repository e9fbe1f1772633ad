#include "video/shoot_record.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

using namespace kv;
using kv::testing::slurp;
using kv::testing::spit;
namespace fs = std::filesystem;

namespace {

const std::string kMinimal = R"({"id": "0a1b2c3d", "название": "Кот", "этап": "Опоры"})";

// The minimal record with one more member (or several) before the closing brace.
std::string with(const std::string& members) {
    return kMinimal.substr(0, kMinimal.size() - 1) + ", " + members + "}";
}

Ход full() {
    Ход h;
    h.id = "00c0ffee";
    h.название = "  Кот's «утро»\n\"вечер\" \\ ";
    h.мир = "Мир";
    h.режим = ShootMode::Сам;
    h.этап = ShootStage::Приёмка;
    h.кадр = 18446744073709551615ull;
    h.варианты = {{{"опоры/01-в1.jpg", "https://x/1"}, {"опоры/01-в2.jpg", "https://x/2"}}, {}};
    h.пачка = 2;
    h.выбрано = {Картинка{"опоры/01-в2.jpg", "https://x/2"}, std::nullopt};
    h.поправки = {"", "светлее"};
    h.ещё = true;
    h.дубли = {fs::path("/клипы/Кот/дубли/01.mp4"), std::nullopt};
    h.принято = {true, false};
    h.оживить = true;
    h.озвучено = true;
    h.вопрос = 4294967295u;
    h.ждём = true;
    h.начато = -9223372036854775807ll - 1;
    return h;
}

}  // namespace

TEST(ShootRecord, MinimalRecordTakesTheDefaults) {
    auto h = Ход::from_json(kMinimal);
    ASSERT_TRUE(h) << h.error().message();
    Ход want;
    want.id = "0a1b2c3d";
    want.название = "Кот";
    want.этап = ShootStage::Опоры;
    EXPECT_EQ(*h, want);
    EXPECT_EQ(h->мир, std::nullopt);
    EXPECT_EQ(h->режим, std::nullopt);
    EXPECT_TRUE(h->варианты.empty() && h->выбрано.empty() && h->дубли.empty() && h->принято.empty());
    EXPECT_EQ(h->начато, 0);
}

TEST(ShootRecord, ReadingRules) {
    struct Row {
        std::string text;
        bool reads;
    };
    const Row rows[] = {
        {R"({"id": "a", "название": "b", "этап": "Приёмка", "мир": null})", true},
        {R"({"id": "a", "название": "b", "этап": "Приём"})", false},
        {R"({"id": "a", "название": "b", "этап": "приёмка"})", false},
        {R"({"id": "a", "название": "b", "этап": null})", false},
        {R"({"id": "a", "название": "b"})", false},
        {R"({"название": "b", "этап": "Готово"})", false},
        {with(R"("режим": null)"), true},
        {with(R"("режим": "Сам")"), true},
        {with(R"("режим": "сам")"), false},
        {with(R"("лишнее": {"a": [1, {"b": null}]}, "ещё_одно": 5)"), true},
        {with(R"("кадр": 1, "кадр": 2)"), false},
        {with(R"("id": "x")"), false},
        {with(R"("вопрос": 4294967295)"), true},
        {with(R"("вопрос": 4294967296)"), false},
        {with(R"("кадр": 18446744073709551615)"), true},
        {with(R"("кадр": 18446744073709551616)"), false},
        {with(R"("кадр": -1)"), false},
        {with(R"("кадр": 1.0)"), false},
        {with(R"("кадр": "1")"), false},
        {with(R"("кадр": null)"), false},
        {with(R"("начато": -5)"), true},
        {with(R"("начато": -9223372036854775809)"), false},
        {with(R"("ещё": 1)"), false},
        {with(R"("выбрано": [null, {"файл": "a.jpg", "url": "u", "прочее": 1}])"), true},
        {with(R"("выбрано": [{"файл": "a.jpg"}])"), false},
        {with(R"("выбрано": [{"файл": "a.jpg", "url": "u", "url": "v"}])"), false},
        {with(R"("варианты": [[{"файл": "a.jpg", "url": "u"}], []])"), true},
        {with(R"("варианты": [null])"), false},
        {with(R"("варианты": [[null]])"), false},
        {with(R"("дубли": ["дубли/01.mp4", null])"), true},
        {with(R"("принято": [true, null])"), false},
        {with(R"("мир": 5)"), false},
        {kMinimal + " \t\r\n", true},
        {kMinimal + " x", false},
        {kMinimal + kMinimal, false},
        {"[" + kMinimal + "]", false},
        {with(R"("лишнее": )" + std::string(127, '[') + std::string(127, ']')), true},
        {with(R"("лишнее": )" + std::string(128, '[') + std::string(128, ']')), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        auto h = Ход::from_json(r.text);
        EXPECT_EQ(h.has_value(), r.reads) << (h ? "" : h.error().message());
    }
    auto stage = Ход::from_json(R"({"id": "a", "название": "b", "этап": "Приём"})");
    ASSERT_FALSE(stage);
    EXPECT_NE(stage.error().message().find("`Приёмка`"), std::string::npos) << stage.error().message();
}

// The stored form: 18 keys in order, none as null, no line break at the end; it reads back equal.
TEST(ShootRecord, WrittenFormAndRoundTrip) {
    Ход h;
    h.id = "0a1b2c3d";
    h.название = "Кот";
    h.выбрано = {std::nullopt};
    h.варианты = {{}};
    h.поправки = {""};
    h.дубли = {std::nullopt};
    h.принято = {false};
    h.начато = 1700000000;
    EXPECT_EQ(h.to_json().value(), R"({
  "id": "0a1b2c3d",
  "название": "Кот",
  "мир": null,
  "режим": null,
  "этап": "Сюжет",
  "кадр": 0,
  "варианты": [
    []
  ],
  "пачка": 0,
  "выбрано": [
    null
  ],
  "поправки": [
    ""
  ],
  "ещё": false,
  "дубли": [
    null
  ],
  "принято": [
    false
  ],
  "оживить": false,
  "озвучено": false,
  "вопрос": 0,
  "ждём": false,
  "начато": 1700000000
})");

    kv::testing::TempDir dir;
    for (const Ход& record : {h, full()}) {
        ASSERT_TRUE(save_hod(dir.path(), record));
        auto back = load_hod(dir.path());
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, record);
    }
    EXPECT_EQ(slurp(dir / "ход.json"), full().to_json().value());
    EXPECT_FALSE(fs::exists(dir / "ход.json.часть"));
    auto text = slurp(dir / "ход.json");
    EXPECT_NE(text.find("\"файл\": \"опоры/01-в1.jpg\",\n        \"url\""), std::string::npos) << text;
}

TEST(ShootRecord, LoadAndSaveFailures) {
    kv::testing::TempDir dir;
    auto missing = load_hod(dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ClipError::Kind::Fs);

    spit(dir / "ход.json", "\xEF\xBB\xBF" + kMinimal);
    auto bom = load_hod(dir.path());
    ASSERT_FALSE(bom);
    EXPECT_TRUE(bom.error().message().starts_with("ход съёмки не читается: ")) << bom.error().message();

    spit(dir / "ход.json", "{\"id\": \"\xff\"}");
    EXPECT_EQ(load_hod(dir.path()).error().kind, ClipError::Kind::Fs);

    spit(dir / "ход.json", with(R"("режим": "сам")"));
    auto bad = load_hod(dir.path());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ClipError::Kind::Other);
    EXPECT_TRUE(bad.error().message().starts_with("ход съёмки не читается: ")) << bad.error().message();

    // A take whose path is not UTF-8 is refused before anything is written: the stored record stays readable.
    ASSERT_TRUE(save_hod(dir.path(), full()));
    Ход odd = full();
    odd.дубли[1] = fs::path("/клипы/\xff.mp4");
    auto refused = save_hod(dir.path(), odd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ClipError::Kind::Fs);
    EXPECT_EQ(load_hod(dir.path()).value(), full());
    EXPECT_FALSE(fs::exists(dir / "ход.json.часть"));

    // A folder that cannot take the record: Fs, nothing left behind.
    auto nowhere = save_hod(dir / "нет", full());
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind, ClipError::Kind::Fs);
}
