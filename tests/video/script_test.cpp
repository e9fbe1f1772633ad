#include "video/script.h"

#include <gtest/gtest.h>

using namespace kv;

namespace {

std::string shot_text(std::string_view fields) {
    return std::string(R"({"title":"t","shots":[)") + std::string(fields) + "]}";
}

std::string nested_arrays(int levels) {
    return std::string(R"({"title":"t","shots":[],"x":)") + std::string(levels, '[') + std::string(levels, ']') + "}";
}

}  // namespace

TEST(Script, ReadsDefaultsAndRefusesWhatIsNotExact) {
    auto minimal = Script::from_json(R"({"title":"t","shots":[{"beat":"hook","action":"a"}]})");
    ASSERT_TRUE(minimal) << minimal.error().message();
    Script want;
    want.title = "t";
    want.shots.push_back(Shot{.beat = Beat::Hook, .action = "a"});
    EXPECT_EQ(*minimal, want);
    EXPECT_EQ(minimal->logline, "");
    EXPECT_EQ(minimal->style, default_style());
    EXPECT_EQ(minimal->aspect, "9:16");
    EXPECT_EQ(minimal->shots[0].seconds, 3u);
    EXPECT_TRUE(minimal->shots[0].who.empty());

    struct Row {
        std::string text;
        bool reads;
    };
    const Row rows[] = {
        {shot_text(R"({"beat":"hook","action":"a","seconds":0})"), true},
        {shot_text(R"({"beat":"hook","action":"a","seconds":4294967295})"), true},
        {shot_text(R"({"beat":"hook","action":"a","seconds":4294967296})"), false},
        {shot_text(R"({"beat":"hook","action":"a","seconds":4.5})"), false},
        {shot_text(R"({"beat":"hook","action":"a","seconds":4.0})"), false},
        {shot_text(R"({"beat":"hook","action":"a","seconds":"4"})"), false},
        {shot_text(R"({"beat":"hook","action":"a","seconds":-1})"), false},
        {shot_text(R"({"beat":"hook","action":"a","seconds":null})"), false},
        {shot_text(R"({"beat":"Hook","action":"a"})"), false},
        {shot_text(R"({"beat":{"payoff":null},"action":"a"})"), true},
        {shot_text(R"({"beat":{"payoff":0},"action":"a"})"), false},
        {shot_text(R"({"beat":"hook"})"), false},
        {shot_text(R"({"beat":"hook","action":"a","shot_size":"крупно"})"), true},
        {shot_text(R"({"beat":"hook","action":"a","caption":null})"), false},
        {shot_text(R"({"beat":"hook","action":"a","who":["a",1]})"), false},
        {shot_text(R"({"beat":"hook","action":"a","x":{"y":[null]},"x":3})"), true},
        {shot_text(R"({"beat":"hook","action":"a","action":"b"})"), false},
        {shot_text(R"(["hook","a"])"), true},
        {shot_text(R"(["hook","a","c","s","l","cap",4,"co",["n"],"e","ey"])"), true},
        {shot_text(R"(["hook","a","c","s","l","cap",4,"co",["n"],"e","ey","extra"])"), false},
        {shot_text(R"(["hook"])"), false},
        {R"({"title":"t","title":"u","shots":[]})", false},
        {R"({"shots":[]})", false},
        {R"({"title":"t"})", false},
        {R"({"title":"t","shots":[],"character":null,"ad":null,"z":[1,{}]})", true},
        {R"({"title":"t","shots":[],"characters":null})", false},
        {R"({"title":"t","shots":[],"ad":{"product":"p","claim":"c","cta":"t"}})", false},
        {R"({"title":"t","shots":[],"style":{"look":"l","palette":"p"}})", false},
        {R"(["t","l",["a","b","c"],null,[["n","a","w"]],null,[],"1:1"])", true},
        {R"(["t","l"])", false},
        {R"({"title":"t","shots":[]} )" "\t\r\n", true},
        {R"({"title":"t","shots":[]} x)", false},
        {R"({"title":"t","shots":[]}{})", false},
        {R"("t")", false},
        {nested_arrays(126), true},
        {nested_arrays(127), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 120));
        EXPECT_EQ(Script::from_json(row.text).has_value(), row.reads);
    }

    auto full = Script::from_json(R"(["t","l",["a","b","c"],null,[["n","a","w"]],null,[],"1:1"])").value();
    EXPECT_EQ(full.style, (Style{"a", "b", "c", ""}));
    EXPECT_EQ(full.characters, (std::vector<Character>{{"n", "a", "w"}}));
    EXPECT_EQ(full.aspect, "1:1");
    auto shot = Script::from_json(shot_text(R"(["turn","a","c","s","l","cap",4,"co",["n"],"e","ey"])")).value();
    EXPECT_EQ(shot.shots[0], (Shot{Beat::Turn, "a", "c", "s", "l", "cap", 4, "co", {"n"}, "e", "ey"}));

    EXPECT_EQ(Script::from_json("{\n  \"shots\": []\n}").error().message(), "missing field `title` at line 3 column 1");
}

TEST(Script, WritesStableBytesThatReadBack) {
    const std::string text = R"({
  "title": "Кофе: утро/вечер?",
  "logline": "о \"кофе\" и \\ чае",
  "style": {
    "look": "l",
    "palette": "p",
    "camera": "c",
    "avoid": ""
  },
  "character": null,
  "characters": [],
  "ad": null,
  "shots": [
    {
      "beat": "hook",
      "action": "she pours coffee",
      "camera": "static",
      "shot_size": "close-up",
      "light": "window",
      "caption": "строка\nвторая\tи \u0001\u001f",
      "seconds": 4,
      "continuity": "",
      "who": [],
      "end": "",
      "eyeline": "cup"
    }
  ],
  "aspect": "9:16"
})";
    auto s = Script::from_json(text);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->shots[0].caption, "строка\nвторая\tи \x01\x1f");
    EXPECT_EQ(s->to_json().value(), text);

    // Heroes and an advert come out as objects in the pretty form, and read back equal.
    Script t = *s;
    t.character = Character{" Анна ", "a", "w"};
    t.characters = {{"Борис", "b", "w"}};
    t.ad = Ad{"p", "c", "t", Placement::AfterHook};
    t.shots[0].who = {"Анна", "Борис"};
    auto written = t.to_json().value();
    EXPECT_NE(written.find("  \"character\": {\n    \"name\": \" Анна \",\n"), std::string::npos);
    EXPECT_NE(written.find("\"placement\": \"after-hook\"\n  },"), std::string::npos);
    EXPECT_EQ(Script::from_json(written).value(), t);
}

TEST(Script, Heroes) {
    Script s;
    s.character = Character{"Anna", "", ""};
    s.characters = {{"Anna", "2", ""}, {"anna", "", ""}, {"Boris", "", ""}};
    auto heroes = script_heroes(s);
    ASSERT_EQ(heroes.size(), 3u);
    EXPECT_EQ(heroes[0], &*s.character);
    EXPECT_EQ(heroes[1], &s.characters[1]);
    EXPECT_EQ(heroes[2], &s.characters[2]);

    Script r;
    r.characters = {{"anna", "", ""}, {"Ёлка", "", ""}};
    auto list = script_heroes(r);
    EXPECT_EQ(find_character(list, "  ANNA\t"), &r.characters[0]);
    EXPECT_EQ(find_character(list, "ёлка"), nullptr);
    EXPECT_EQ(find_character(list, "Ёлка "), &r.characters[1]);
    EXPECT_EQ(find_character(list, "ann"), nullptr);

    Script two;
    two.characters = {{"Anna", "", ""}, {"Boris", "", ""}};
    two.shots = {Shot{.who = {"boris", "nobody", "Boris"}}, Shot{}};
    auto seen = shot_heroes(two, 0);
    EXPECT_EQ(seen, (std::vector<const Character*>{&two.characters[1], &two.characters[1]}));
    EXPECT_TRUE(shot_heroes(two, 1).empty());
    EXPECT_TRUE(shot_heroes(two, 2).empty());
    Script one;
    one.character = Character{"Anna", "", ""};
    one.shots = {Shot{}};
    EXPECT_EQ(shot_heroes(one, 0), (std::vector<const Character*>{&*one.character}));
}
