#include "jobs/mail.h"

#include <gtest/gtest.h>

#include "jobs/imap.h"

using namespace kv;
using namespace kv::jobs;

namespace {

struct SnippetCase {
    const char* name;
    std::string text;
    std::string snippet;
};

TEST(MailSnippet, TakesWholeTrimmedLinesUpToQuoteOrSignature) {
    const std::vector<SnippetCase> cases = {
        {"signature ends it", "Hello\r\n\r\n   see you  \r\n-- \r\nIvan\r\n", "Hello see you"},
        {"line feeds alone", "Hello\n\n   see you  \n-- \nIvan\n", "Hello see you"},
        {"quoted first line", "\r\n  > earlier letter\r\nmine\r\n", ""},
        {"quote after text", "Да.\r\n> вопрос\r\n", "Да."},
        {"double dash inside a line stays", "a -- b\r\n--x\r\n", "a -- b --x"},
        {"empty", "", ""},
        {"unicode blanks trimmed", "\u00a0\u2003word\u3000\n", "word"},
        {"multipart keeps boundary and part headers",
         "--b1\r\nContent-Type: text/plain\r\n\r\nHi\r\n--b1--\r\n",
         "--b1 Content-Type: text/plain Hi --b1--"},
        {"cut multi-byte character", std::string("abc \xD0", 5), "abc \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mail_snippet(c.text), c.snippet);
    }
}

TEST(MailSnippet, StopsAtThreeHundredCharactersCountingCyrillicAsOne) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "пример строки\r\n";  // 13 characters a line
    auto s = mail_snippet(text);
    EXPECT_EQ(text::char_count(s), 300u);
    EXPECT_TRUE(std::string_view(s).starts_with("пример строки пример строки"));
    // Whole lines joined by one space up to the cut.
    std::string expected;
    while (text::char_count(expected) < 300) expected += (expected.empty() ? "" : " ") + std::string("пример строки");
    EXPECT_EQ(s, std::string(text::take_chars(expected, 300)));
}

struct HeaderCase {
    const char* name;
    std::string header;
    Letter letter;  // snippet left empty
};

TEST(MailLetter, ReadsFirstFieldsDecodedWithDefaults) {
    const std::vector<HeaderCase> cases = {
        {"plain", "From: Ann <ann@example.org>\r\nSubject: Hi\r\nDate: Mon, 1 Jan 2024 10:00:00 +0300\r\n\r\n",
         {"Ann <ann@example.org>", "Hi", "Mon, 1 Jan 2024 10:00:00 +0300", ""}},
        {"no fields", "", {"", "(без темы)", "", ""}},
        {"empty subject", "Subject:   \r\nFrom: a@b\r\n\r\n", {"a@b", "(без темы)", "", ""}},
        {"case-blind names, first wins", "sUBJECT: one\r\nSubject: two\r\nFROM: x@y\r\n\r\n",
         {"x@y", "one", "", ""}},
        {"folded value", "Subject: a long\r\n\tsubject\r\n line\r\n\r\n", {"", "a long\tsubject line", "", ""}},
        {"base64 utf-8 word", "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n\r\n", {"", "Привет", "", ""}},
        {"quoted-printable koi8-r word", "Subject: =?KOI8-R?Q?=F0=D2=C9=D7=C5=D4?=\r\n\r\n", {"", "Привет", "", ""}},
        {"encoded display name", "From: =?UTF-8?Q?=D0=98=D0=B2=D0=B0=D0=BD?= <ivan@example.org>\r\n\r\n",
         {"Иван <ivan@example.org>", "(без темы)", "", ""}},
        {"raw 8-bit reads as Latin-1", "Subject: caf\xE9\r\n\r\n", {"", "café", "", ""}},
        {"raw utf-8 kept", "Subject: Привет\r\n\r\n", {"", "Привет", "", ""}},
        {"lines that are not fields are passed over", "garbage line\r\nSubject: ok\r\n\r\n", {"", "ok", "", ""}},
        {"body after the blank line is not a header", "From: a@b\r\n\r\nSubject: no\r\n", {"a@b", "(без темы)", "", ""}},
        {"NUL in a value", std::string("Subject: a\0b\r\n\r\n", 15), {"", "ab", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(make_letter(c.header, std::nullopt), c.letter);
    }
}

TEST(MailLetter, FlagsOnlyResponseStillMakesALetter) {
    EXPECT_EQ(make_letter(std::nullopt, std::nullopt), (Letter{"", "(без темы)", "", ""}));
    EXPECT_EQ(make_letter("Subject: x\r\n\r\n", "Body\r\n").snippet, "Body");
}

TEST(ImapForms, QuotesAndRefusesLineBreaks) {
    EXPECT_EQ(*imap::quoted(R"(pa"ss\word)", "password", "LOGIN"), R"("pa\"ss\\word")");
    EXPECT_EQ(*imap::quoted("Входящие", "mailbox", "SELECT"), "\"Входящие\"");
    EXPECT_EQ(imap::quoted("a\nb", "password", "LOGIN").error(),
              "Invalid character '\\n' in argument 'password' of command 'LOGIN'");
    EXPECT_EQ(imap::quoted("a\rb", "mailbox", "SELECT").error(),
              "Invalid character '\\r' in argument 'mailbox' of command 'SELECT'");
}

TEST(ImapForms, FetchSetIsTheTwentyFiveHighestDescending) {
    std::vector<std::uint32_t> thirty;
    for (std::uint32_t i = 1; i <= 30; ++i) thirty.push_back(i);
    EXPECT_EQ(imap::fetch_set(thirty), "30,29,28,27,26,25,24,23,22,21,20,19,18,17,16,15,14,13,12,11,10,9,8,7,6");
    EXPECT_EQ(imap::fetch_set({7}), "7");
    EXPECT_EQ(imap::fetch_set({3, 10, 2}), "10,3,2");
    // A search that names a letter twice fetches it once.
    EXPECT_EQ(imap::fetch_set({5, 3, 5, 5}), "5,3");
}

}  // namespace
