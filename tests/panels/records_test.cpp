#include "panels/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/files.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::panels;
using kv::testing::slurp;
using kv::testing::spit;

namespace {

struct StateDir {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard env{"KORVANE_STATE_DIR", (dir / "state").string()};
    std::filesystem::path file() const { return dir / "state" / "panels.json"; }
};

Panel full_panel() {
    Panel p;
    p.id = "panel-1700000000";
    p.name = " Выручка \"по\" дням\n";
    p.url = "http://127.0.0.1:9/stats?a=1&b=\\";
    p.auth_header = "X-Api-Key";
    p.secret_name = "PANEL_PANEL_1700000000";
    p.prompt = "выручка по дням\t";
    p.spec = Spec{Shape::bars, "Выручка", "stats.daily", "day", "revenue", "₽",
                  {Point{"план", "plan.total"}, Point{" ", ""}}};
    p.every_min = 0;
    p.span = 255;
    return p;
}

}  // namespace

TEST(PanelRecords, SavedPanelsReadBackEqualAndTheFileShowsEveryKeyInOrder) {
    StateDir s;
    EXPECT_TRUE(load_panels().empty());
    EXPECT_FALSE(std::filesystem::exists(s.dir / "state"));  // reading creates nothing

    ASSERT_TRUE(save_panels({}));
    EXPECT_EQ(slurp(s.file()), "[]");
    EXPECT_TRUE(load_panels().empty());

    Panel bare;
    bare.id = "panel-2";
    bare.name = "Б";
    bare.url = "u";
    bare.prompt = "";
    const std::vector<Panel> panels{full_panel(), bare};
    ASSERT_TRUE(save_panels(panels));
    EXPECT_EQ(load_panels(), panels);
    EXPECT_EQ(slurp(s.file()), R"([
  {
    "id": "panel-1700000000",
    "name": " Выручка \"по\" дням\n",
    "url": "http://127.0.0.1:9/stats?a=1&b=\\",
    "auth_header": "X-Api-Key",
    "secret_name": "PANEL_PANEL_1700000000",
    "prompt": "выручка по дням\t",
    "spec": {
      "shape": "bars",
      "title": "Выручка",
      "items": "stats.daily",
      "label": "day",
      "value": "revenue",
      "unit": "₽",
      "points": [
        {
          "label": "план",
          "value": "plan.total"
        },
        {
          "label": " ",
          "value": ""
        }
      ]
    },
    "every_min": 0,
    "span": 255
  },
  {
    "id": "panel-2",
    "name": "Б",
    "url": "u",
    "auth_header": null,
    "secret_name": null,
    "prompt": "",
    "spec": null,
    "every_min": 15,
    "span": 3
  }
])");
    // The interface form is the same JSON without white space.
    EXPECT_EQ(json::to_compact(bare.to_json()).value(),
              R"({"id":"panel-2","name":"Б","url":"u","auth_header":null,"secret_name":null,"prompt":"","spec":null,)"
              R"("every_min":15,"span":3})");
}

TEST(PanelRecords, AFileIsTakenWholeOrNotAtAll) {
    const std::string good = R"({"id":"a","name":"n","url":"u","prompt":"p"})";
    struct Case {
        std::string what, text;
        std::size_t panels;
    };
    const Case cases[] = {
        {"defaults", "[" + good + "]", 1},
        {"nulls and an extra key", R"( [{"id":"a","name":"n","url":"u","prompt":"p","auth_header":null,)"
                                   R"("secret_name":null,"spec":null,"extra":{"x":[1]}}] )" "\n",
         1},
        {"byte-order mark", "\xEF\xBB\xBF[" + good + "]", 0},
        {"text after the array", "[" + good + "] x", 0},
        {"one lacks prompt", "[" + good + R"(,{"id":"b","name":"n","url":"u"}])", 0},
        {"span 256", R"([{"id":"a","name":"n","url":"u","prompt":"p","span":256}])", 0},
        {"every_min as text", R"([{"id":"a","name":"n","url":"u","prompt":"p","every_min":"15"}])", 0},
        {"every_min 15.0", R"([{"id":"a","name":"n","url":"u","prompt":"p","every_min":15.0}])", 0},
        {"negative span", R"([{"id":"a","name":"n","url":"u","prompt":"p","span":-1}])", 0},
        {"repeated key", R"([{"id":"a","id":"b","name":"n","url":"u","prompt":"p"}])", 0},
        {"name null", R"([{"id":"a","name":null,"url":"u","prompt":"p"}])", 0},
        {"not UTF-8", "[{\"id\":\"a\",\"name\":\"\xFF\",\"url\":\"u\",\"prompt\":\"p\"}]", 0},
        {"an object", good, 0},
        {"empty", "", 0},
        {"a bad rule inside", R"([{"id":"a","name":"n","url":"u","prompt":"p","spec":{"shape":"Line","title":"t","value":"v"}}])", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StateDir s;
        spit(s.file(), c.text);
        std::vector<Panel> panels = load_panels();
        ASSERT_EQ(panels.size(), c.panels);
        if (c.panels) {
            EXPECT_EQ(panels[0].every_min, 15u);
            EXPECT_EQ(panels[0].span, 3);
            EXPECT_FALSE(panels[0].auth_header || panels[0].secret_name || panels[0].spec);
        }
    }
}

TEST(PanelRecords, ASaveOverAnUnreadableFileLeavesItsBytesAside) {
    StateDir s;
    const std::string broken = R"([{"id":"a","name":"n","url":"u","prompt":"p",}])";
    spit(s.file(), broken);
    ASSERT_TRUE(load_panels().empty());
    Panel p = Panel::from_source({"http://x", std::nullopt, std::nullopt});
    p.id = "panel-3";
    ASSERT_TRUE(save_panels({p}));
    EXPECT_EQ(load_panels(), std::vector<Panel>{p});
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(s.dir / "state"))
        if (e.path().filename().string().starts_with("panels.json.unreadable-")) aside.push_back(slurp(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{broken});
    // A file that reads is simply replaced.
    ASSERT_TRUE(save_panels({}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(s.dir / "state"), {}), 2);
}

TEST(PanelRecords, RulesReadStrictly) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {R"( {"shape":"number","title":"t","value":"v"} )", true},
        {R"({"source":3,"shape":"line","title":"t","value":"v","x":null})", true},
        {R"({"shape":"Line","title":"t","value":"v"})", false},
        {R"({"shape":"line","title":"t","value":1})", false},
        {R"({"shape":"line","title":"t","value":"v","items":null})", false},
        {R"({"shape":"line","value":"v"})", false},
        {R"({"shape":"line","title":"t","title":"u","value":"v"})", false},
        {R"({"shape":"line","title":"t","value":"v","points":[{"label":"a"}]})", false},
        {R"({"shape":"line","title":"t","value":"v"} {})", false},
        {R"([{"shape":"line","title":"t","value":"v"}])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Spec::from_json(c.text).has_value(), c.ok);
    }
    Spec s = Spec::from_json(R"({"shape":"number","title":"t","value":"v"})").value();
    EXPECT_EQ(s, (Spec{Shape::number, "t", "", "", "v", "", {}}));
}

TEST(PanelRecords, SourcesAndNewPanels) {
    const PanelSource src{"http://a", "X-Key", "PANEL_PANEL_1"};
    Panel p = Panel::from_source(src);
    EXPECT_EQ(p, (Panel{"", "", "http://a", "X-Key", "PANEL_PANEL_1", "", std::nullopt, 15, 3}));
    EXPECT_EQ(p.source(), src);
    EXPECT_NE(src, (PanelSource{"http://a", "Authorization", "PANEL_PANEL_1"}));
    EXPECT_NE(src, (PanelSource{"http://a", "X-Key", std::nullopt}));
}

TEST(PanelRecords, TheWrittenListIsTheTreesCompactTextByteForByte) {
    const double inf = std::numeric_limits<double>::infinity();
    Series awkward{"Т\"и\\т\bл\x01е", Shape::number,
                   {"", " пн ", "a\"b\\c", "\n\r\t\f\x1f", "€𝄞", "/"},
                   {0.0, -0.0, 1.5, 1e16, 1e-7, 123456789012345678.0},
                   "\x7f₽"};
    Series ragged{"", Shape::line, {"x"}, {std::nan(""), inf, -inf}, ""};  // more values than labels
    Panel bare = Panel::from_source({"http://b", std::nullopt, std::nullopt});
    const std::vector<std::pair<const char*, std::vector<PanelView>>> cases = {
        {"empty list", {}},
        {"series", {{full_panel(), awkward, std::nullopt}}},
        {"several panels", {{full_panel(), ragged, std::nullopt},
                            {bare, std::nullopt, "правило разбора ещё не составлено"},
                            {bare, Series{"t", Shape::bars, {}, {}, "u"}, std::nullopt},
                            {bare, std::nullopt, std::nullopt}}},
    };
    for (const auto& [name, views] : cases) {
        SCOPED_TRACE(name);
        auto text = views_to_text(views);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, json::to_compact(views_to_json(views)).value());
    }
    // A text that is not UTF-8 fails as the writer fails, wherever it sits.
    for (int where = 0; where < 3; ++where) {
        SCOPED_TRACE(where);
        PanelView v{bare, awkward, std::nullopt};
        (where == 0 ? v.series->labels[2] : where == 1 ? v.series->unit : v.panel.name) = "a\xff";
        auto text = views_to_text({v});
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message(), json::to_compact(views_to_json({v})).error().message());
    }
}
