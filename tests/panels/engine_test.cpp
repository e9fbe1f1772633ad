#include "panels/engine.h"

#include <cmath>

#include <gtest/gtest.h>

#include "base/json_index.h"
#include "platform/fake/credentials_fake.h"
#include "settings/secrets.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::panels;
using namespace std::chrono_literals;

namespace {

Answer parse(std::string_view text) { return json::to_sorted(json::parse(text).value()).value(); }

std::string path_text(const Answer& value, std::string_view path) {
    auto found = json_path(value, path);
    return found ? compact_text(*found) : "none";
}

Spec rule(Shape shape, std::string items, std::string label, std::string value, std::vector<Point> points = {}) {
    return Spec{shape, "Т", std::move(items), std::move(label), std::move(value), "₽", std::move(points)};
}

std::string series_text(const std::expected<Series, PanelError>& s) {
    if (!s) return "error:" + s.error().message();
    std::string out;
    for (std::size_t i = 0; i < s->labels.size(); ++i)
        out += fmt::format("{}{}={}", i ? " " : "", s->labels[i], json::format_number(s->values[i]));
    return out;
}

// The rule over the parsed answer; the panel list reads the same text through its index and must agree.
std::string applied(const Spec& spec, std::string_view answer) {
    const std::string tree = series_text(apply_rule(spec, parse(answer)));
    auto index = json::Index::build(answer);
    if (!index) return "the index did not take the answer";
    const std::string indexed = series_text(apply_rule(spec, *index));
    return indexed == tree ? tree : "the index read " + indexed + " where the tree read " + tree;
}

// A state folder whose secrets live in secrets.env: the credential store finds nothing.
struct Keys {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard env{"KORVANE_STATE_DIR", (dir / "state").string()};
    platform::fake::ScopedFakeCredentials store;
    Keys() { store->set_default({platform::fake::Behaviour::missing}); }
    void put(const std::string& name, const std::string& value) {
        kv::testing::spit(dir / "state" / "secrets.env", name + "=" + value + "\n");
    }
};

Panel panel(std::string url, std::optional<std::string> header = std::nullopt,
            std::optional<std::string> secret = std::nullopt) {
    return Panel::from_source({std::move(url), std::move(header), std::move(secret)});
}

std::string fetched(const Panel& p, FetchOptions o = {}) {
    auto r = fetch_source(p, o);
    return r ? compact_text(*r) : "error:" + r.error().message();
}

}  // namespace

TEST(PanelEngine, PathsWalkArraysByNumberAndObjectsByKey) {
    const Answer v = parse(R"({"data":[{"amount":5},{"amount":6}],"items":{"1":"one","-1":"minus","+":"plus",)"
                           R"("18446744073709551616":"big"},"list":["a","b"],"Case":1})");
    struct Case {
        std::string path, want;
    };
    const Case cases[] = {
        {"", compact_text(v)},
        {"  ", compact_text(v)},
        {".", compact_text(v)},
        {"..", compact_text(v)},
        {"data.0.amount", "5"},
        {"data . 0 . amount", "5"},
        {"data..1.amount", "6"},
        {"list.1", "\"b\""},
        {"list.+1", "\"b\""},
        {"list.01", "\"b\""},
        {"list.2", "none"},
        {"items.1", "none"},  // a number never reaches a member
        {"items.-1", "\"minus\""},
        {"items.+", "\"plus\""},
        {"items.18446744073709551616", "\"big\""},  // too large for an index: a key
        {"list.-1", "none"},
        {"case", "none"},
        {"Case.0", "none"},
        {"data.x", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_text(v, c.path), c.want);
    }
}

TEST(PanelEngine, NumbersFromValuesAndText) {
    struct Case {
        std::string json;
        std::optional<double> want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"42", 42},           {"-7", -7},         {"1.5", 1.5},        {"true", 1},          {"false", 0},
        {"null", {}},         {"[1]", {}},        {"{}", {}},          {R"(" 1234,5 ")", 1234.5},
        {R"("12 34")", {}},   {R"("")", {}},      {R"("+3")", 3},      {R"("++3")", {}},     {R"("+-3")", {}},
        {R"("-2.5e3")", -2500}, {R"("1.")", 1},   {R"(".5")", 0.5},    {R"("1,234.5")", {}}, {R"("1.2.3")", {}},
        {R"("INF")", inf},    {R"("-Infinity")", -inf}, {R"("1e400")", inf}, {R"("-1e400")", -inf},
        {R"("1e-400")", 0},   {R"("0x10")", {}},  {"\"nan(1)\"", {}}, {R"("1e")", {}},      {R"("e5")", {}},
        {R"(" 7 ")", 7},      {R"("abc")", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(value_number(parse(c.json)), c.want);
    }
    auto nan = value_number(parse(R"("NaN")"));
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(PanelEngine, RulesTurnAnswersIntoSeries) {
    struct Case {
        std::string what;
        Spec spec;
        std::string answer, want;
    };
    const Case cases[] = {
        {"number under a node", rule(Shape::number, "total", "", ""), R"({"total":42})", "=42.0"},
        {"number in text", rule(Shape::number, "", "", "x"), R"({"x":" 1234,5 "})", "=1234.5"},
        {"number with a blank inside", rule(Shape::number, "", "", "x"), R"({"x":"12 34"})",
         "error:в ответе нет данных по пути «x»"},
        {"missing items", rule(Shape::line, "rows", "", "n"), R"({"x":1})", "error:в ответе нет данных по пути «rows»"},
        {"not an array", rule(Shape::line, "rows", "", "n"), R"({"rows":{"n":1}})",
         "error:в ответе нет данных по пути «rows»"},
        {"elements labelled by themselves", rule(Shape::line, "rows", "", "n"), R"({"rows":[{"n":1,"b":"x"},{"n":2}]})",
         R"({"b":"x","n":1}=1.0 {"n":2}=2.0)"},
        {"positions when no label matches", rule(Shape::bars, "rows", "nope", "n"),
         R"({"rows":[{"n":"x"},{"n":3},{"n":true},{"m":1}]})", "1=3.0 2=1.0"},
        {"labels of every kind", rule(Shape::line, "", "d", "v"),
         R"([{"d":2024,"v":1},{"d":null,"v":2},{"d":"май","v":3},{"d":[1,{"b":1,"a":2}],"v":4}])",
         R"(2024=1.0 null=2.0 май=3.0 [1,{"a":2,"b":1}]=4.0)"},
        {"no element taken", rule(Shape::line, "rows", "", "n"), R"({"rows":[{"m":1}]})",
         "error:в ответе нет данных по пути «n»"},
        {"fixed points", rule(Shape::line, "stats", "", "", {{"выручка", "revenue"}, {"расход", "cost"}, {"x", "nope"}}),
         R"({"stats":{"revenue":"10","cost":4}})", "выручка=10.0 расход=4.0"},
        {"fixed points that find nothing", rule(Shape::bars, "", "", "", {{"a", "stats.revenue"}, {"b", "stats.cost"}}),
         R"({"stats":{}})", "error:в ответе нет данных по пути «stats.revenue, stats.cost»"},
        {"repeated keys: the last one counts", rule(Shape::line, "rows", "d", "n"),
         R"({"rows":[{"n":1,"d":"a","n":5}],"rows":[{"n":2,"d":{"z":1,"y":[1.50,-0,1e2]},"d":"b"},{"n":3,"d":{"z":1,"y":-0.0,"z":2}}]})",
         R"(b=2.0 {"y":-0.0,"z":2}=3.0)"},
        {"escaped keys and texts", rule(Shape::bars, "rows", "d", "n"),
         R"({"r\u006fws":[{"\u006e":"1,5","d":"\u043c\u0430\u0439 \"\/\""},{"n":-0,"d":"\ud83d\ude00"}]})",
         R"(май "/"=1.5 😀=0.0)"},
        {"numbers as the reader holds them", rule(Shape::line, "", "", "v"),
         R"([{"v":18446744073709551616},{"v":-9223372036854775809},{"v":1e-400},{"v":" -1E3 "}])",
         R"({"v":1.8446744073709552e19}=1.8446744073709552e19 {"v":-9.223372036854776e18}=-9.223372036854776e18 )"
         R"({"v":0.0}=0.0 {"v":" -1E3 "}=-1000.0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(applied(c.spec, c.answer), c.want);
    }
    auto s = apply_rule(rule(Shape::bars, "", "", "", {{"a", "x"}}), parse(R"({"x":1})")).value();
    EXPECT_EQ(json::to_compact(s.to_json()).value(),
              R"({"title":"Т","shape":"bars","labels":["a"],"values":[1.0],"unit":"₽"})");
    s.values[0] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(json::to_compact(s.to_json()).value(),
              R"({"title":"Т","shape":"bars","labels":["a"],"values":[null],"unit":"₽"})");
}

TEST(PanelEngine, HeaderNamesAndKeys) {
    const std::string pasted =
        "заголовок доступа не годится: «Authorization: Bearer» — это не имя заголовка. Имя пишется отдельно "
        "(например,              Authorization), а значение берётся из ключа";
    struct Case {
        std::string name, key, want;
    };
    const Case cases[] = {
        {" X-Api-Key ", " k \n", "x-api-key=k"},
        {"Authorization: Bearer", "k", pasted},
        {"a:b", "k", "заголовок доступа не годится: «a:b» — это не имя заголовка. Имя пишется отдельно (например,"
                     "              Authorization), а значение берётся из ключа"},
        {"Ключ", "k", "заголовок доступа не годится: имя «Ключ» недопустимо"},
        {"  ", "k", "заголовок доступа не годится: имя «» недопустимо"},
        {"a(b", "k", "заголовок доступа не годится: имя «a(b» недопустимо"},
        {"!#$%&'*+-.^_`|~0aZ", "k\tключ", "!#$%&'*+-.^_`|~0az=k\tключ"},
        {"X", "a\nb", "заголовок доступа не годится: в ключе есть символы, которых в заголовке быть не может"},
        {"X", "a\x7f", "заголовок доступа не годится: в ключе есть символы, которых в заголовке быть не может"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_auth_header(c.name, c.key);
        EXPECT_EQ(r ? r->first + "=" + r->second : r.error().message(), c.want);
    }
}

TEST(PanelEngine, FetchSendsTheKeyUnderItsHeaderAndNothingElseOfTheApplication) {
    Keys keys;
    keys.put("PANEL_A", "  sekret ");
    kv::testing::FakeHttpServer source;
    source.set_default({200, {}, " {\"b\":[1,2],\"a\":\"x\"} \n"});
    EXPECT_EQ(fetched(panel(source.url("/s?x=1"), "X-Api-Key", "PANEL_A")), R"({"a":"x","b":[1,2]})");
    EXPECT_EQ(fetched(panel(source.url("/s"), "X-Api-Key", "PANEL_NONE")), R"({"a":"x","b":[1,2]})");
    EXPECT_EQ(fetched(panel(source.url("/s"), std::nullopt, "PANEL_A")), R"({"a":"x","b":[1,2]})");
    auto reqs = source.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/s?x=1");
    ASSERT_TRUE(reqs[0].header("x-api-key"));
    EXPECT_EQ(*reqs[0].header("x-api-key"), "sekret");
    bool lower = false;
    for (const auto& [name, value] : reqs[0].headers) lower |= name == "x-api-key";
    EXPECT_TRUE(lower);
    for (const auto& r : reqs) {
        EXPECT_FALSE(r.header("user-agent"));
        EXPECT_FALSE(r.header("proxy-authorization"));
    }
    EXPECT_FALSE(reqs[1].header("x-api-key"));  // the key is not stored: sent without it
    EXPECT_FALSE(reqs[2].header("x-api-key"));  // no header name: nothing to send it under
}

TEST(PanelEngine, FetchFailuresHaveTheirTexts) {
    Keys keys;
    keys.put("PANEL_A", "k\x01");
    kv::testing::FakeHttpServer source, elsewhere;
    source.enqueue({500, {}, "{}"});
    source.enqueue({204, {}, ""});
    source.enqueue({200, {}, "\xEF\xBB\xBF{}"});
    source.enqueue({200, {}, "{} {}"});
    source.enqueue({302, {{"Location", elsewhere.url("/stolen")}}, ""});
    source.enqueue({200, {}, "{}", 2s});
    EXPECT_EQ(fetched(panel(source.url())), "error:источник ответил 500");
    EXPECT_EQ(fetched(panel(source.url())), "error:ответ не разобрался как JSON");
    EXPECT_EQ(fetched(panel(source.url())), "error:ответ не разобрался как JSON");
    EXPECT_EQ(fetched(panel(source.url())), "error:ответ не разобрался как JSON");
    EXPECT_EQ(fetched(panel(source.url())), "error:источник ответил 302");
    EXPECT_TRUE(fetched(panel(source.url()), {.timeout = 200ms}).starts_with("error:сеть: "));
    EXPECT_TRUE(elsewhere.requests().empty());
    // A bad header is reported before anything is sent, also for an address that is no URL.
    EXPECT_EQ(fetched(panel("not a url", "X", "PANEL_A")),
              "error:заголовок доступа не годится: в ключе есть символы, которых в заголовке быть не может");
    EXPECT_EQ(source.requests().size(), 6u);
    EXPECT_TRUE(fetched(panel("not a url")).starts_with("error:сеть: "));
    EXPECT_TRUE(fetched(panel("ftp://127.0.0.1/x")).starts_with("error:сеть: "));
}

// A source's answer is read whole and indexed at many times its size, so it is held to a limit fit for an API's
// figures: a text of exactly the limit reads, one byte more is refused by its own text before it is read.
TEST(PanelEngine, ASourceAnswerOverItsLimitIsRefusedByItsOwnText) {
    Keys keys;
    kv::testing::FakeHttpServer source;
    const Spec spec = rule(Shape::line, "", "", "");
    const std::string fits = "[1]" + std::string(kSourceBodyLimit - 3, ' ');
    const std::string over = fits + " ";
    const std::string refused = "error:ответ источника больше 8 МБ — для панели это слишком много";
    source.enqueue({200, {}, fits});
    source.enqueue({200, {}, fits});
    source.enqueue({200, {}, over});
    source.enqueue({200, {}, over});
    EXPECT_EQ(fetched(panel(source.url())), "[1]");
    EXPECT_EQ(series_text(fetch_series(panel(source.url()), spec)), "1=1.0");
    EXPECT_EQ(fetched(panel(source.url())), refused);
    EXPECT_EQ(series_text(fetch_series(panel(source.url()), spec)), refused);
}

// The panel list fetches and applies in one step, reading only what the rule names; it must see every answer as
// fetch_source and apply_rule see it, refusals included.
TEST(PanelEngine, TheListReadsEachAnswerAsTheFetchDoes) {
    Keys keys;
    kv::testing::FakeHttpServer source;
    const Spec spec = rule(Shape::line, "rows", "d", "n");
    struct Case {
        std::string what, body, want;
    };
    const Case cases[] = {
        {"an answer", R"({"rows":[{"d":"пн","n":1},{"d":"вт","n":"2,5"}]})", "пн=1.0 вт=2.5"},
        {"nothing where the rule looks", R"({"rows":{}})", "error:в ответе нет данных по пути «rows»"},
        {"a byte-order mark", "\xEF\xBB\xBF{\"rows\":[]}", "error:ответ не разобрался как JSON"},
        {"text after the value", R"({"rows":[]} {})", "error:ответ не разобрался как JSON"},
        {"invalid UTF-8 in a text the rule never reads", "{\"rows\":[{\"n\":1}],\"x\":\"\xC0\x80\"}",
         "error:ответ не разобрался как JSON"},
        {"a number beyond a double the rule never reads", R"({"rows":[{"n":1}],"x":1e400})",
         "error:ответ не разобрался как JSON"},
        {"a NUL byte after the value", std::string(R"({"rows":[{"n":7}]})") + '\0' + "x",
         "error:ответ не разобрался как JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        source.enqueue({200, {}, c.body});
        source.enqueue({200, {}, c.body});
        auto fetched = fetch_source(panel(source.url()));
        const std::string want = fetched ? series_text(apply_rule(spec, *fetched)) : "error:" + fetched.error().message();
        EXPECT_EQ(want, c.want);
        EXPECT_EQ(series_text(fetch_series(panel(source.url()), spec)), c.want);
    }
    source.enqueue({503, {}, "{}"});
    EXPECT_EQ(series_text(fetch_series(panel(source.url()), spec)), "error:источник ответил 503");
}
