#include "base/text.h"

#include <gtest/gtest.h>

using namespace kv::text;

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("привет, мир"));
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
    EXPECT_FALSE(is_valid_utf8("abc\xE2\x82"));       // cut short
    EXPECT_EQ(from_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    EXPECT_EQ(trim("\u00A0\u2003 Анна \t\n\u3000"), "Анна");
    EXPECT_EQ(trim("  "), "");
    EXPECT_TRUE(is_blank("\u2028 \r\n"));
    EXPECT_FALSE(is_blank(" x "));
    EXPECT_EQ(trim("\u200Bx"), "\u200Bx");  // zero-width space is not White_Space
}

TEST(Text, LowerCountAndTake) {
    EXPECT_EQ(to_lower("ПРИВЕТ World İ"), "привет world i\u0307");
    EXPECT_EQ(char_count("ёжик"), 4u);
    EXPECT_EQ(take_chars("ёжик", 2), "ёж");
    EXPECT_EQ(skip_boms("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "{}");
    EXPECT_EQ(skip_boms(" \xEF\xBB\xBF{}"), " \xEF\xBB\xBF{}");
}

TEST(Text, AsciiCaseTouchesOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("Content-TYPE: ПРИВЕТ İ @[`{"), "content-type: ПРИВЕТ İ @[`{");
    EXPECT_TRUE(ascii_iequals("User-Agent", "user-AGENT"));
    EXPECT_FALSE(ascii_iequals("ПРИВЕТ", "привет"));
    EXPECT_FALSE(ascii_iequals("@", "`"));  // one apart from 'A' and 'a', but no letters
    EXPECT_FALSE(ascii_iequals("host", "hosts"));
}

TEST(Text, UpperAndCharsets) {
    EXPECT_EQ(to_upper("patch ß ё"), "PATCH SS Ё");
    EXPECT_EQ(charset_of("text/html; charset=\"KOI8-R\""), "KOI8-R");
    EXPECT_EQ(charset_of("text/html;Charset = cp1251 ; q=1"), "cp1251");
    EXPECT_EQ(charset_of("application/json"), "");
    EXPECT_EQ(decode_charset("\xf0\xd2\xc9", "koi8-r"), "При");
    EXPECT_EQ(decode_charset("\xd0\x9f\xff", "utf-8"), "П\uFFFD");
    EXPECT_EQ(decode_charset("\xd0\x9f\xff", ""), "П\uFFFD");
    EXPECT_EQ(decode_charset("\xd0\x9f\xff", "no-such-charset"), "П\uFFFD");
}

TEST(Text, RussianPluralFollowsTheLastTwoDigits) {
    const std::pair<std::size_t, std::string_view> cases[] = {
        {0, "писем"},  {1, "письмо"},  {2, "письма"},  {4, "письма"},  {5, "писем"},   {11, "писем"},
        {12, "писем"}, {14, "писем"},  {21, "письмо"}, {22, "письма"}, {111, "писем"}, {101, "письмо"},
    };
    for (const auto& [n, word] : cases) EXPECT_EQ(plural(n, "письмо", "письма", "писем"), word) << n;
}

TEST(Text, NextLineDropsItsEndAndMovesPastIt) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> lines;
    };
    const Case cases[] = {
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"\n\r\n", {"", ""}},
        {"a\rb\r\r\n", {"a\rb\r"}},  // only the CR before the LF belongs to the line end
        {"last\r", {"last"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string_view> got;
        for (std::size_t at = 0; at < c.text.size();) got.push_back(next_line(c.text, at));
        EXPECT_EQ(got, c.lines);
    }
}
