#include "base/json_index.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kv::json;

namespace {

// What the strict reader makes of a text: its sorted value, or nothing when the text does not read or convert.
std::optional<nlohmann::json> strict(std::string_view text, std::size_t max_depth = kMaxDepth) {
    auto v = parse(text, max_depth);
    if (!v) return std::nullopt;
    auto sorted = to_sorted(*v);
    if (!sorted) return std::nullopt;
    return *sorted;
}

std::string nest(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

// The index must take exactly the texts the strict reader takes, and read the same values out of them.
TEST(JsonIndex, TakesWhatTheStrictReaderTakesAndReadsTheSame) {
    std::vector<std::string> texts = {
        // scalars and white space
        "null", "true", "false", "0", "-0", "-0.0", " \t\r\n[ 1 , 2 ]\n ", "\"\"", "[]", "{}", "[[],{}]",
        // numbers: the JSON grammar, integer ranges, a double's range
        "01", "1.", ".5", "-", "+1", "1e", "1e+", "1E+2", "2.5e-3", "-1.25E10", "1e400", "-1e309", "1e-400",
        "123456789e999", "9223372036854775807", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", std::string(308, '9'), std::string(309, '9'),
        std::string(400, '9') + ".5", "[1e308]", "1x", "- 1", "[1,-]",
        // literals
        "tru", "truex", "nul", "[true false]", "True",
        // strings: escapes, surrogates, control characters, UTF-8
        R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u0416\u20ac")", R"("\ud83d\ude00")", R"("\uD83D\uDE00")",
        R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u0000")", R"("\u12")",
        R"("\u12G4")", R"("\x")", "\"\\", "\"abc", "\"a\tb\"", "\"a\nb\"", "\"\x7f\"", "\"\x01\"",
        "\"ё€😀\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"", "\"\xE0\xA0\x80\"", "\"\xED\xA0\x80\"",
        "\"\xED\x9F\xBF\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF0\x90\x80\x80\"", "\"\xF4\x8F\xBF\xBF\"",
        "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\x80\"", "\"\xD0\"", "\"\xD0\x41\"", "\"\xE2\x82\"",
        "\xD0\xB0", "\xEF\xBB\xBF{}",
        // runs of two-byte characters and spaces, and what may end them
        "\"строка 1\"", "\"пр ив ет  \"", "\"ёё\"", "\"ёё", "\"ёё \"", "\"ёё\xD0\"", "\"ёё\xD0\x41\"",
        "\"ёё\xC1\xBF\"", "\"ё ё\x01\"", "\"ёё\\n\"", "\"ёё€😀ё\"", "\"ё ", "{\"ключ\":\"значение\"}",
        // structure
        "", "   ", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{1:2}", "{\"a\" 1}", "[1 2]", "{} {}",
        "[1]]", "[[1]", "{\"a\":1}x", R"({"a":{"b":[1,{"c":null}]},"d":"e"})",
        // a repeated key: the last value wins, as everywhere
        R"({"a":1,"b":2,"a":{"x":[3]}})", R"({"k":1,"\u006b":2})",
        // nesting up to the cap and one past it
        nest(kMaxDepth), nest(kMaxDepth + 1),
    };
    // A special byte at every place of an eight-byte word, inside longer runs of plain bytes.
    for (const char* special : {"\\\"", "\\u0041", "\x01", "ё", "\xFF", "\""}) {
        for (std::size_t at = 0; at < 17; ++at)
            texts.push_back("[\"" + std::string(at, 'a') + special + std::string(20 - at, 'b') + "\"]");
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        const std::optional<nlohmann::json> want = strict(text);
        const std::optional<Index> index = Index::build(text);
        ASSERT_EQ(index.has_value(), want.has_value());
        if (want) { EXPECT_EQ(index->sorted(0), *want); }
    }
    // A reader that asks for less nesting.
    EXPECT_TRUE(Index::build("[[[1]]]", 3));
    EXPECT_FALSE(Index::build("[[[[1]]]]", 3));
    EXPECT_FALSE(Index::build(std::string(1'000'000, '[')));
}

// A NUL byte after the value is no end of the text: both readers refuse it.
TEST(JsonIndex, ANulAfterTheValueIsRefusedLikeTheStrictReaderDoes) {
    const std::string text("[1]\0garbage", 11);
    EXPECT_FALSE(strict(text));
    EXPECT_FALSE(Index::build(text));
}

TEST(JsonIndex, MembersElementsStringsAndNumbers) {
    const std::string text =
        R"({"a":1,"list":[10,"x",{"y":true}],"a":-0,"esc\u0061pe":"t\u00e9\n\"q\"","big":18446744073709551616,)"
        R"("neg":-12,"f":2.50,"o":{"b":1,"a":[2]}})";
    auto ix = Index::build(text);
    ASSERT_TRUE(ix);
    ASSERT_EQ(ix->kind(0), Index::Kind::Object);

    auto a = ix->member(0, "a");  // the last of the repeated key
    ASSERT_TRUE(a);
    EXPECT_EQ(ix->token(*a), "-0");
    EXPECT_EQ(ix->number(*a), 0.0);
    EXPECT_FALSE(std::signbit(ix->number(*a)));  // the integer 0, not the double -0
    EXPECT_FALSE(ix->member(0, "missing"));
    EXPECT_FALSE(ix->member(0, "A"));

    auto list = ix->member(0, "list").value();
    EXPECT_EQ(ix->token(ix->element(list, 0).value()), "10");
    EXPECT_EQ(ix->token(ix->element(list, 1).value()), "\"x\"");
    EXPECT_EQ(ix->raw(ix->element(list, 1).value()), "x");
    EXPECT_EQ(ix->token(ix->element(list, 2).value()), R"({"y":true})");
    EXPECT_FALSE(ix->element(list, 3));
    EXPECT_FALSE(ix->element(0, 0));  // an object has no elements
    EXPECT_FALSE(ix->member(list, "y"));

    auto escaped = ix->member(0, "escape");  // found by its key with the escape undone
    ASSERT_TRUE(escaped);
    EXPECT_EQ(ix->string(*escaped), "té\n\"q\"");
    EXPECT_TRUE(ix->string_equals(*escaped, "té\n\"q\""));

    EXPECT_EQ(ix->number(ix->member(0, "big").value()), 18446744073709551616.0);
    EXPECT_EQ(ix->number(ix->member(0, "neg").value()), -12.0);
    EXPECT_EQ(ix->number(ix->member(0, "f").value()), 2.5);
    EXPECT_EQ(ix->sorted(ix->member(0, "o").value()).dump(), R"({"a":[2],"b":1})");
    EXPECT_EQ(ix->next(list), list + 6);  // the array, its three elements and the object's member
}
