#include "panels/rules.h"

#include <gtest/gtest.h>

using namespace kv;
using namespace kv::panels;

namespace {

Answer parse(std::string_view text) { return json::to_sorted(json::parse(text).value()).value(); }

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string spec_text(const std::optional<Spec>& s) {
    return s ? json::to_compact(s->to_json()).value() : "none";
}

}  // namespace

TEST(PanelRules, SamplesCutArraysAndStringsAtEveryDepth) {
    const std::string a80 = repeat("я", 80);
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"[[1,2,3],[4,5,6],[7,8,9]]", "[[1,2],[4,5]]"},
        {"{}", "{}"},
        {"[]", "[]"},
        {"[null,true]", "[null,true]"},
        {"\"" + a80 + "\"", "\"" + a80 + "\""},
        {"\"" + a80 + "z\"", "\"" + a80 + "\""},
        {R"({"z":{"y":["a","b","c"]},"a":1.5,"m":-2})", R"({"a":1.5,"m":-2,"z":{"y":["a","b"]}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(compact_text(shrink_sample(parse(c.in))), c.want);
    }
    EXPECT_EQ(sample_text(parse(R"({"b":[],"a":{"x":[1,"\"т\""]},"c":{}})")),
              "{\n  \"a\": {\n    \"x\": [\n      1,\n      \"\\\"т\\\"\"\n    ]\n  },\n  \"b\": [],\n  \"c\": {}\n}");
}

// A wide object (a daily series keyed by date) keeps its first members and a note of how many it had, so the
// question stays small however many days the source holds; a deep or wide value stays within the sample's bound.
TEST(PanelRules, SamplesCutWideObjectsWithANoteAndStayWithinTheirBound) {
    auto series = [](int days) {
        Answer daily = Answer::object();
        for (int i = 0; i < days; ++i) daily[fmt::format("2025-{:02}-{:02}", 1 + i / 28 % 12, 1 + i % 28) +
                                             fmt::format("#{:05}", i)] = Answer{{"revenue", i}, {"orders", i % 7}};
        return Answer{{"status", "ok"}, {"daily", daily}};
    };
    const Answer wide = shrink_sample(series(1500));
    ASSERT_EQ(wide["daily"].size(), 21u);  // 20 days and the note
    EXPECT_EQ(wide["daily"]["…"], "полей всего: 1500; остальные не показаны");
    EXPECT_EQ(wide["daily"].begin().value(), (Answer{{"orders", 0}, {"revenue", 0}}));
    EXPECT_EQ(wide["status"], "ok");
    EXPECT_FALSE(wide.contains("…"));  // two members are not cut
    for (int days : {1500, 20000}) {
        SCOPED_TRACE(days);
        EXPECT_LT(rule_prompt("выручка по дням", series(days)).size(), 64u << 10);
    }

    // Twenty members at every one of four levels, and arrays of long keys: whatever the shape, the bound holds and
    // the sample still shows where the data starts.
    Answer deep = 1;
    for (int level = 0; level < 4; ++level) {
        Answer next = Answer::object();
        for (int m = 0; m < 20; ++m) next[fmt::format("k{:02}", m)] = deep;
        deep = next;
    }
    Answer long_keys = Answer::array();
    for (int i = 0; i < 3; ++i) {
        Answer o = Answer::object();
        for (int m = 0; m < 30; ++m) o[std::string(2000, static_cast<char>('a' + m % 26)) + std::to_string(m)] = m;
        long_keys.push_back(o);
    }
    for (const Answer* v : {&deep, &long_keys}) {
        const std::string text = sample_text(shrink_sample(*v));
        EXPECT_LE(text.size(), kSampleBytes);
        EXPECT_GT(text.size(), 1000u) << text;
    }
    EXPECT_EQ(compact_text(shrink_sample(deep, 64)), R"~("… (вложено глубже)")~");
}

TEST(PanelRules, PromptsAreTheTemplatesWithThePhraseAndTheSamples) {
    const std::string rule = rule_prompt("выручка {}", parse(R"({"rows":[1,2,3]})"));
    EXPECT_TRUE(rule.starts_with("Тебе дают ответ API и просьбу человека. Составь правило"));
    EXPECT_NE(rule.find("\n\nПросьба: выручка {}\n\nОтвет API (сокращённый образец):\n{\n  \"rows\": [\n    1,\n    2\n"
                        "  ]\n}\n\nВерни только JSON без пояснений:\n{\"shape\":\"line|bars|number\",\"title\":"),
              std::string::npos);
    EXPECT_TRUE(rule.ends_with("единица, например ₽ или шт\"}\n\nПути пиши через точку, индексы массивов — числом: "
                               "stats.daily.0.revenue."));

    const std::string sources = sources_prompt("продажи", {{0, parse("[1]")}, {2, parse(R"({"a":"b"})")}});
    EXPECT_TRUE(sources.starts_with("Человек просит построить график. Есть несколько источников данных — выбери"
                                    "          подходящий и составь правило разбора."));
    EXPECT_NE(sources.find("\n\n         Просьба: продажи\n         \nИсточник 0:\n[\n  1\n]\n\nИсточник 2:\n{\n  "
                           "\"a\": \"b\"\n}\n\n         Верни только JSON без пояснений:\n         {\"source\":номер "
                           "источника,\"shape\":\"line|bars|number\",\"title\":\"заголовок по-русски\",         "
                           "\"items\":\"путь до массива\",\"label\":\"поле подписи\",\"value\":\"поле значения\","
                           "         \"unit\":\"единица\",\"points\":[]}\n\n         Если ни один источник не "
                           "подходит, верни {\"source\":-1} — выдумывать пути нельзя,          график"),
              std::string::npos);
    EXPECT_TRUE(sources.ends_with("хуже отсутствующего."));
}

// The sources' blocks share the whole: a lone source keeps its whole sample, a hundred each a smaller one; past as
// many as the whole holds at their least part the rest are left out. What is taken, blocks as written, never
// passes the whole, and nothing is asked once no further block fits.
TEST(PanelRules, ManySourcesShareTheWholeAndThoseBeyondItAreLeftOut) {
    Answer wide = Answer::object();
    for (int m = 0; m < 100; ++m) wide[fmt::format("k{:03}", m)] = std::string(40, 'v');
    for (std::size_t count : {1u, 13u, 100u, 400u}) {
        SCOPED_TRACE(count);
        SourcesRoom room(count);
        std::size_t taken = 0, bytes = 0;
        for (std::size_t i = 0; i < count && room.open(); ++i)
            if (auto sample = room.take(i, wide)) {
                ++taken;
                bytes += source_block(i, *sample).size();
            }
        EXPECT_LE(bytes, kSampleBytes);
        if (count <= 100) {
            EXPECT_EQ(taken, count);
        } else {
            EXPECT_GE(taken, kSampleBytes / (2 * kSourceSampleFloor));
            EXPECT_FALSE(room.open());
        }
        // A lone source keeps the sample it would have alone.
        if (count == 1) {
            EXPECT_EQ(bytes, source_block(0, shrink_sample(wide)).size());
        }
    }
}

TEST(PanelRules, AnswersReadBackIntoRules) {
    const std::string base = R"("shape":"line","title":"T","value":"v")";
    struct Case {
        std::string answer, rule, sourced;
    };
    const std::string plain = R"({"shape":"line","title":"T","items":"","label":"","value":"v","unit":"","points":[]})";
    const Case cases[] = {
        {"Вот правило:\n```json\n{" + base + "}\n```\nГотово.", plain, "none"},
        {"{\"source\":1," + base + "}", plain, "1 " + plain},
        {"{\"source\":0," + base + ",\"source\":2}", plain, "2 " + plain},
        {"{" + base + "} {" + base + "}", "none", "none"},
        {"{\"source\":-1}", "none", "none"},
        {"{\"source\":1.0," + base + "}", plain, "none"},
        {"{\"source\":\"1\"," + base + "}", plain, "none"},
        {"{\"source\":9223372036854775808," + base + "}", plain, "none"},
        {"{\"source\":9223372036854775807," + base + "}", plain, "9223372036854775807 " + plain},
        {R"({"source":0,"shape":"Line","title":"T","value":"v"})", "none", "none"},
        {R"({"source":0,"shape":"line","title":"A","title":"B","value":"v"})", "none",
         R"(0 {"shape":"line","title":"B","items":"","label":"","value":"v","unit":"","points":[]})"},
        {R"({"source":0,"shape":"bars","title":"T","value":"v","points":[{"label":"a","label":"b","value":"x"}]})",
         "none", R"(0 {"shape":"bars","title":"T","items":"","label":"","value":"v","unit":"","points":[{"label":"b","value":"x"}]})"},
        {"} {", "none", "none"},
        {"нет правила", "none", "none"},
        {"", "none", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(spec_text(parse_rule(c.answer)), c.rule);
        auto sourced = parse_sourced_rule(c.answer);
        EXPECT_EQ(sourced ? fmt::format("{} {}", sourced->source, spec_text(sourced->spec)) : "none", c.sourced);
    }
}

TEST(PanelRules, DistinctSourcesInFirstOrder) {
    auto p = [](std::string url, std::optional<std::string> h, std::optional<std::string> s) {
        return Panel::from_source({std::move(url), std::move(h), std::move(s)});
    };
    const std::vector<Panel> panels{p("b", "X", "S"), p("a", {}, {}), p("b", "X", "S"), p("b", "Y", "S"),
                                    p("a", {}, {})};
    const std::vector<PanelSource> want{{"b", "X", "S"}, {"a", {}, {}}, {"b", "Y", "S"}};
    EXPECT_EQ(panel_sources(panels), want);
    EXPECT_TRUE(panel_sources({}).empty());
}

TEST(PanelRules, ChatMessagesThatAskForAPanel) {
    struct Case {
        std::string message;
        std::optional<std::string> phrase;
    };
    const Case cases[] = {
        {"Построй дашборд продаж за неделю", "продаж за неделю"},
        {"Нарисуй панель", std::nullopt},
        {"Постройте, пожалуйста, дашборд по выручке", "те, , по выручке"},
        {"Выведи на дашборд выручку по дням", "выручку по дням"},
        {"Покажи дашборд продаж", std::nullopt},
        {"Построй график продаж", std::nullopt},
        {"пересобери панель заказов", "пере ь заказов"},
        {"СДЕЛАЙ ДЭШБОРД\tмне  по\n ЗАКАЗАМ ", "по заказам"},
        {"сделай панель мне\nзаказы", "ь мне заказы"},
        {"построй дашборд abc", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(panel_intent(c.message), c.phrase);
    }
}
