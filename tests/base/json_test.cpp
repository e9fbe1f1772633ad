#include "base/json.h"

#include <gtest/gtest.h>

#include <time.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "testing/colliding_keys.h"

using namespace kv::json;

namespace {

struct Rec {
    std::string name;
    std::uint16_t port = 7;
    std::optional<std::string> note;
    static Result<Rec> decode(const Value& v) {
        Rec r;
        Fields f(v, "struct Rec");
        f.required("name", r.name).optional("port", r.port).optional("note", r.note);
        if (auto ok = f.finish(); !ok) return std::unexpected(ok.error());
        return r;
    }
};

// The same record, also accepted as the array of its values.
struct Row {
    Rec rec;
    static Result<Row> decode(const Value& v) {
        Row r;
        Fields f(v, "struct Row");
        f.or_array().required("name", r.rec.name).optional("port", r.rec.port).optional("note", r.rec.note);
        if (auto ok = f.finish(); !ok) return std::unexpected(ok.error());
        return r;
    }
};

}  // namespace

TEST(JsonReader, RecordsMayComeAsArraysOfTheirValues) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    };
    const Case cases[] = {
        {R"(["a"])", nullptr},
        {R"(["a",8,"n"])", nullptr},
        {R"({"name":"a","port":8})", nullptr},
        {R"([])", "invalid length 0, expected struct Row with 3 elements at line 1 column 2"},
        {R"(["a",8,"n",4])", "invalid length 4, expected struct Row with 3 elements"},
        {R"(["a","8"])", "invalid type: string \"8\", expected u16"},
        {R"("a")", "invalid type: string \"a\", expected struct Row"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_text<Row>(c.text);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
        }
    }
    auto full = read_text<Row>(R"(["a",8,"n"])").value();
    EXPECT_EQ(full.rec.port, 8);
    EXPECT_EQ(full.rec.note, "n");
    EXPECT_EQ(read_text<Row>(R"(["a"])").value().rec.port, 7);  // a missing trailing value keeps its default
}

TEST(JsonReader, UnitVariantsAsStringsOrOneKeyMaps) {
    const std::vector<std::string_view> names = {"dev", "beta"};
    auto v = [](const char* t) { return parse(t).value(); };
    EXPECT_EQ(decode_unit_variant(v(R"("beta")"), names).value(), 1u);
    EXPECT_EQ(decode_unit_variant(v(R"({"beta":null})"), names).value(), 1u);
    EXPECT_EQ(decode_unit_variant(v(R"({"Beta":null})"), names).error().msg,
              "unknown variant `Beta`, expected `dev` or `beta`");
    EXPECT_FALSE(decode_unit_variant(v(R"({"beta":0})"), names));
    EXPECT_FALSE(decode_unit_variant(v(R"({"beta":null,"dev":null})"), names));
    EXPECT_FALSE(decode_unit_variant(v(R"({})"), names));
    EXPECT_FALSE(decode_unit_variant(v(R"(["beta"])"), names));
}

TEST(JsonReader, RecordCases) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    };
    const Case cases[] = {
        {R"({"name":"a"})", nullptr},
        {R"({"name":"a","port":65535,"note":null})", nullptr},
        {R"({"name":"a","extra":{"deep":[1,2,{"x":null}]},"extra":5})", nullptr},
        {"{\"name\":\"a\"}\n\r\t ", nullptr},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 22"},
        {R"({"port":1})", "missing field `name` at line 1 column 10"},
        {R"({"name":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16"},
        {R"({"name":"a","port":1e2})", "invalid type: floating point `100`, expected u16"},
        {R"({"name":"a","port":"80"})", "invalid type: string \"80\", expected u16"},
        {R"({"name":null})", "invalid type: null, expected a string"},
        {R"([1])", "invalid type: sequence, expected struct Rec"},
        {R"({"name":"a"} x)", "parse error"},
        {R"({"name":"a"}{})", "parse error"},
        {"", "parse error"},
        {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
        {"{\"name\":\"\xC3\x28\"}", "parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_text<Rec>(c.text);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
        }
    }
}

TEST(JsonReader, PositionsCountLinesAndCharacters) {
    auto r = read_text<Rec>("{\n  \"name\": \"ё\",\n  \"port\": true\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "invalid type: boolean `true`, expected u16");
    EXPECT_EQ(r.error().line, 3u);
    EXPECT_EQ(r.error().column, 14u);

    // A reader that wants no positions gets none on the values, while a fault of the text is still placed.
    ParseOptions bare;
    bare.positions = false;
    auto v = parse("{\n  \"name\": \"ё\",\n  \"port\": true\n}", bare);
    ASSERT_TRUE(v);
    EXPECT_EQ(Rec::decode(*v).error().message(), "invalid type: boolean `true`, expected u16");
    for (std::string_view broken : {"{\n  \"port\": tru\n}", "[1,\n[[2]]]"}) {
        ParseOptions shallow = bare;
        shallow.max_depth = 2;
        ParseOptions placed;
        placed.max_depth = 2;
        EXPECT_EQ(parse(broken, shallow).error().message(), parse(broken, placed).error().message());
    }
}

TEST(JsonReader, IntegerRanges) {
    auto v = [](const char* t) { return parse(t).value(); };
    EXPECT_EQ(decode<std::uint64_t>(v("18446744073709551615")).value(), UINT64_MAX);
    EXPECT_FALSE(decode<std::uint64_t>(v("18446744073709551616")));  // beyond u64 parses as a float
    EXPECT_EQ(decode<std::uint32_t>(v("4294967295")).value(), UINT32_MAX);
    EXPECT_FALSE(decode<std::uint32_t>(v("4294967296")));
    EXPECT_EQ(decode<std::int64_t>(v("-9223372036854775808")).value(), INT64_MIN);
    EXPECT_FALSE(decode<std::int64_t>(v("9223372036854775808")));
    EXPECT_FALSE(decode<std::int32_t>(v("-2147483649")));
    EXPECT_FALSE(decode<std::uint16_t>(v("1.0")));
}

TEST(JsonReader, VariantsNameTheAcceptedStrings) {
    auto v = parse(R"("Stable")").value();
    auto r = decode_variant(v, {"dev", "beta", "stable"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "unknown variant `Stable`, expected one of `dev`, `beta`, `stable`");
    EXPECT_EQ(decode_variant(parse(R"("beta")").value(), {"dev", "beta", "stable"}).value(), 1u);
}

TEST(JsonReader, ValuesFromADomHaveNoPosition) {
    Json j = {{"name", 5}};
    auto r = decode<Rec>(from_json(j));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid type: integer `5`, expected a string");
}

TEST(JsonWriter, PrettyAndCompactForms) {
    Json o = Json::object();
    o["b"] = "путь\\с \"кавычкой\"\x01";
    o["a"] = Json::array();
    o["e"] = Json::object();
    o["n"] = nullptr;
    o["l"] = {1, 2};
    EXPECT_EQ(to_pretty(o).value(),
              "{\n  \"b\": \"путь\\\\с \\\"кавычкой\\\"\\u0001\",\n  \"a\": [],\n  \"e\": {},\n  \"n\": null,\n"
              "  \"l\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(to_compact(o).value(), R"({"b":"путь\\с \"кавычкой\"\u0001","a":[],"e":{},"n":null,"l":[1,2]})");
    EXPECT_FALSE(to_compact(Json("\xFF")));
}

TEST(JsonWriter, NumbersTakeTheShortestDigitsThatReadBack) {
    const std::pair<double, const char*> cases[] = {
        {12.0, "12.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {1.0 / 3, "0.3333333333333333"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.0000123, "0.0000123"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {3600.5, "3600.5"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (auto [d, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(format_number(d), text);
        EXPECT_EQ(to_compact(Json(d)).value(), text);
        if (std::isfinite(d)) { EXPECT_EQ(parse(text).value().float_value, d); }
    }
    // In the plain decimal range the digits are the shortest that read back, as to_chars gives them in fixed form:
    // decimals with up to three places (the short road) and their neighbouring doubles (the general one).
    for (double whole : {0.0, 1.0, 7.0, 99.0, 12345.0, 999999999999.0, 99999999999999.0, 999999999999999.0})
        for (int places = 0; places <= 4; ++places)
            for (int tail : {0, 1, 5, 9, 10, 99, 100, 250, 999, 1000, 4999}) {
                double d = (whole * std::pow(10.0, places) + tail) / std::pow(10.0, places);
                for (double x : {d, std::nextafter(d, 0.0), std::nextafter(d, 1e300), -d}) {
                    if (std::fabs(x) < 0.0001 || std::fabs(x) >= 1e16) continue;
                    char buf[64];
                    std::string want(buf, std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed).ptr);
                    if (want.find('.') == std::string::npos) want += ".0";
                    SCOPED_TRACE(want);
                    EXPECT_EQ(format_number(x), want);
                }
            }
    Json o = Json::object();
    o["seconds"] = 12.0;
    o["list"] = {0.00001, 1e16};
    EXPECT_EQ(to_compact(o).value(), R"({"seconds":12.0,"list":[0.00001,1e16]})");
    EXPECT_EQ(to_pretty(o).value(), "{\n  \"seconds\": 12.0,\n  \"list\": [\n    0.00001,\n    1e16\n  ]\n}");
}

// Every byte a text may hold, escaped as the library escapes it and weighed to the byte before it is written.
TEST(JsonWriter, AStringIsWeighedAsItIsWritten) {
    std::string every;
    for (int c = 0; c < 0x80; ++c) every.push_back(static_cast<char>(c));
    every += "ё€𝄞";
    for (std::string_view s : {std::string_view(every), std::string_view("\x01\x1b[31m"), std::string_view("")}) {
        std::string out;
        ASSERT_TRUE(append_string(out, s));
        EXPECT_EQ(out, Json(std::string(s)).dump());
        EXPECT_EQ(string_size(s), out.size());
    }
    EXPECT_EQ(string_size(std::string(10, '\x01')), 62u);
}

TEST(JsonWriter, ScalarsAndEscapes) {
    EXPECT_EQ(to_compact(Json(nullptr)).value(), "null");
    EXPECT_EQ(to_compact(Json(true)).value(), "true");
    EXPECT_EQ(to_compact(Json(-5)).value(), "-5");
    EXPECT_EQ(to_compact(Json(UINT64_MAX)).value(), "18446744073709551615");
    EXPECT_EQ(to_compact(Json("\b\t\n\f\r\x1f\x7f/ё")).value(), "\"\\b\\t\\n\\f\\r\\u001f\x7f/ё\"");
    Json bad = Json::object();
    bad["\xFF"] = 1;
    EXPECT_FALSE(to_compact(bad));
    EXPECT_EQ(to_compact(Json::parse(R"({"a":{"b":[]}})")).value(), R"({"a":{"b":[]}})");
}

TEST(JsonReader, NestingIsCappedWhereTheLevelTooManyOpens) {
    auto nest = [](std::size_t levels, char open, char close) {
        return std::string(levels, open) + std::string(levels, close);
    };
    EXPECT_TRUE(parse(nest(kMaxDepth, '[', ']')));
    for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
        std::string text = open == '[' ? nest(kMaxDepth + 1, '[', ']') : std::string();
        if (open == '{') {
            for (std::size_t i = 0; i <= kMaxDepth; ++i) text += "{\"k\":";
            text += "1" + std::string(kMaxDepth + 1, '}');
        }
        auto r = parse(text);
        ASSERT_FALSE(r) << open;
        EXPECT_EQ(r.error().line, 1u);
        EXPECT_EQ(r.error().column, open == '[' ? kMaxDepth + 1 : kMaxDepth * 5 + 1);
        EXPECT_EQ(r.error().msg, "nesting deeper than 512 levels");
    }
    // A reader may ask for less; the position names the second line.
    auto r = parse("[\n [[1]]]", 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "nesting deeper than 2 levels at line 2 column 3");
    EXPECT_TRUE(parse("[\n [1]]", 2));
    // Far too deep: refused without running out of stack.
    EXPECT_FALSE(parse(nest(1'000'000, '[', ']')));
    EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

TEST(JsonReader, NumbersBeyondADoubleAreRefused) {
    for (const char* text : {"1e400", "[-1e309]", "{\"a\":123456789e999}"}) {
        auto r = parse(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().msg.find("number overflow"), std::string::npos) << r.error().msg;
    }
    auto big = parse("[1e308, 18446744073709551616]");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->items[1].kind, Value::Kind::Float);
}

// A NUL is never part of JSON: the parser below would take it for the end of the text and read a file as its
// first part.
TEST(JsonReader, ANulByteAnywhereIsRefused) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{\"a\":1}\0{\"b\":2}"s, "NUL byte in the text at line 1 column 8"},
        {"123\0"s, "NUL byte in the text at line 1 column 4"},
        {"\0"s, "NUL byte in the text at line 1 column 1"},
        {"[1,\n \"\xD1\x91\0\"]"s, "NUL byte in the text at line 2 column 4"},
        {"{\"a\":\0}"s, "NUL byte in the text at line 1 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = parse(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_FALSE(read_text<Rec>("{\"name\":\"a\"}\0{\"name\":\"b\"}"s));
}

// A parse error names where and why, never what it read: the text may hold a token or a private key.
TEST(JsonReader, ParseErrorsQuoteNothingOfTheText) {
    const std::string secret = "s3cr3t-T0KEN";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"token":")" + secret, "parse error at line 1, column 23: syntax error while parsing value - invalid "
                                   "string: missing closing quote"},
        {"{\"token\":\"" + secret + "\x01\"}", "parse error at line 1, column 23: syntax error while parsing value - "
                                              "invalid string: control character U+0001 (SOH) must be escaped to "
                                              "\\u0001"},
        {"{\n\"key\": \"" + secret + "\n\"}", "parse error at line 3, column 0: syntax error while parsing value - "
                                          "invalid string: control character U+000A (LF) must be escaped to "
                                          "\\u000A or \\n"},
        {R"({"token":)" + secret + "}", "parse error at line 1, column 10: syntax error while parsing value - "
                                      "invalid literal"},
        {"[1e400]", "number overflow at line 1 column 7"},
        {R"({"token":"a"} )" + secret, "parse error at line 1, column 15: syntax error while parsing value - "
                                      "invalid literal; expected end of input"},
        {"[1,", "parse error at line 1, column 4: syntax error while parsing value - unexpected end of input; "
                "expected '[', '{', or a literal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(r.error().message().find(secret.substr(1)), std::string::npos);
    }
}

TEST(JsonTree, DeepTreesConvertAndDieWithoutRecursion) {
    // Built by hand, deeper than any parse allows: conversion both ways and destruction must not recurse.
    constexpr int kLevels = 200'000;
    Json dom = Json::array();
    for (int i = 0; i < kLevels; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(dom));
        outer.push_back(i);
        dom = std::move(outer);
    }
    Value v = from_json(dom);
    const Value* at = &v;
    int depth = 0;
    while (at->is_array() && !at->items.empty()) {
        at = &at->items[0];
        ++depth;
    }
    EXPECT_EQ(depth, kLevels);
    Json back = to_json(v);
    EXPECT_EQ(back[1], kLevels - 1);
    EXPECT_EQ(back[0][0][0][1], kLevels - 4);
    v = Value{};
    EXPECT_TRUE(v.is_null());
}

TEST(JsonTree, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
    auto v = parse(R"({"a":[1,{"x":1}],"b":2,"a":{"y":[3]}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_json(*v).dump(), R"({"a":{"y":[3]},"b":2})");
    EXPECT_EQ(from_json(to_json(*v)).members.size(), 2u);
}

// The library's own reader is the reference for what a tree of repeated keys becomes: each key in its first place
// with its last value. Objects of every size on both sides of the short search, keys drawn from a small pool so
// that they repeat, values nested.
TEST(JsonTree, ObjectsOfAnySizeConvertAsTheLibraryReadsThem) {
    std::uint32_t seed = 106;
    auto next = [&](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    auto object = [&](auto& self, int depth) -> std::string {
        const std::uint32_t size = depth > 0 ? next(12) : next(3) == 0 ? next(400) : next(40);
        const std::uint32_t pool = 1 + next(size + 1);
        std::string out = "{";
        for (std::uint32_t i = 0; i < size; ++i) {
            if (i) out += ',';
            out += fmt::format(R"("k{}":)", next(pool));
            switch (next(depth < 2 ? 4 : 3)) {
                case 0: out += std::to_string(next(1000)); break;
                case 1: out += fmt::format(R"("v{}")", next(50)); break;
                case 2: out += fmt::format("[{},null]", next(9)); break;
                default: out += self(self, depth + 1);
            }
        }
        return out + "}";
    };
    for (int round = 0; round < 300; ++round) {
        const std::string text = object(object, 0);
        SCOPED_TRACE(text.substr(0, 200));
        auto v = parse(text);
        ASSERT_TRUE(v) << v.error().message();
        ASSERT_EQ(to_json(*v).dump(), Json::parse(text).dump());
    }
}

TEST(JsonTree, AnObjectOfSixtyFourThousandKeysKeepsItsOrder) {
    constexpr int kKeys = 1 << 16;
    std::string text = "{";
    for (int i = 0; i < kKeys; ++i) text += fmt::format(R"({}"key{}":{})", i ? "," : "", kKeys - i, i);
    text += R"(,"key1":"last"})";
    auto v = parse(text);
    ASSERT_TRUE(v);
    Json j = to_json(*v);
    ASSERT_EQ(j.size(), std::size_t{kKeys});
    auto it = j.items().begin();
    EXPECT_EQ(it.key(), "key65536");
    EXPECT_EQ(it.value(), 0);
    const auto& slots = static_cast<const Json::object_t::Container&>(j.get_ref<const Json::object_t&>());
    EXPECT_EQ(slots[kKeys / 2].first, fmt::format("key{}", kKeys / 2));
    EXPECT_EQ(slots.back().first, "key1");
    EXPECT_EQ(slots.back().second, "last");
}

// A peer's object of 65 536 keys of one standard hash (2.4 MB) is read and converted in the time of one of
// ordinary keys: with the standard hash each key walked all the others, seconds where ordinary keys take a
// tenth. Thread time, so a busy machine does not count.
TEST(JsonTree, KeysOfOneHashConvertInTheTimeOfOrdinaryKeys) {
    constexpr std::size_t kKeys = 1 << 16;
    std::string alphabet;
    for (char c = 0x20; c < 0x7f; ++c)
        if (c != '"' && c != '\\') alphabet += c;
    const auto colliding = kv::testing::colliding_keys(kKeys, alphabet);
    const auto ordinary = kv::testing::ordinary_keys(kKeys, alphabet);
    ASSERT_EQ(colliding.size(), kKeys);
    const std::size_t one = std::hash<std::string_view>{}(colliding.front());
    for (const auto& k : colliding) ASSERT_EQ(std::hash<std::string_view>{}(k), one) << "the keys are of one hash";
    auto object = [](const std::vector<std::string>& keys) {
        std::string text = "{";
        for (std::size_t i = 0; i < keys.size(); ++i) text += fmt::format(R"({}"{}":{})", i ? "," : "", keys[i], i);
        return text + "}";
    };
    auto seconds = [&](const std::string& text) {
        timespec t0{}, t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        auto v = parse(text);
        EXPECT_TRUE(v);
        const Json j = v ? to_json(*v) : Json();
        EXPECT_EQ(j.size(), kKeys);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        return static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    };
    const double plain = seconds(object(ordinary));
    const double flood = seconds(object(colliding));
    EXPECT_LT(flood, 3 * plain + 0.5) << "ordinary keys " << plain << " s";
}
