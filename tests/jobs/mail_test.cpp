#include "jobs/mail.h"

#include <fmt/format.h>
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
        {"carriage returns alone", "Hello\r\r  see\ryou\r-- \rIvan", "Hello see you"},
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

// A field of any length becomes one line of at most 300 characters, cut between characters; the snippet keeps
// its own bound.
TEST(MailLetter, FieldsAreOneBoundedLine) {
    std::string cyrillic, ascii(400, 'a');
    for (int i = 0; i < 400; ++i) cyrillic += "я";
    std::string cut_cyrillic(text::take_chars(cyrillic, kLetterFieldChars));
    Letter l = make_letter("From: " + ascii + "\r\nSubject: " + cyrillic + "\r\nDate: " + cyrillic.substr(0, 600) +
                               "\r\n\r\n",
                           std::nullopt);
    EXPECT_EQ(l.from, ascii.substr(0, 300) + "…");
    EXPECT_EQ(l.subject, cut_cyrillic + "…");
    EXPECT_EQ(text::char_count(l.subject), kLetterFieldChars + 1);
    EXPECT_EQ(l.date, cyrillic.substr(0, 600));  // exactly 300 characters: whole

    // Line breaks decoded from an encoded word do not start lines of their own.
    Letter broken =
        make_letter("Subject: =?UTF-8?Q?a=0D=0A=E2=80=94_b?=\r\nFrom: =?UTF-8?Q?x=0Ay?=\r\n\r\n", std::nullopt);
    EXPECT_EQ(broken.subject, "a  — b");
    EXPECT_EQ(broken.from, "x y");
}

// The letters' lines keep to their size, in the mailbox's order; the rest are counted in one line.
TEST(MailLines, KeepToTheirSizeAndCountTheRest) {
    EXPECT_TRUE(mail_lines({}).empty());
    EXPECT_EQ(mail_lines({Letter{"Анна", "Отчёт", "", "Готов."}}), std::vector<std::string>{"Анна | Отчёт | Готов."});

    std::string big;
    for (int i = 0; i < 300; ++i) big += "я";  // 600 bytes
    const Letter heavy{big + "…", big + "…", big, big};  // a line of 603 + 3 + 603 + 3 + 600 = 1812 bytes
    struct Row {
        std::size_t letters;
        std::size_t kept;
        std::string last;
    };
    const std::size_t fit = kMaxMailBytes / 1812;  // 9
    const Row rows[] = {
        {fit, fit, ""},
        {fit + 1, fit, "…и ещё 1 письмо"},
        {fit + 3, fit, "…и ещё 3 письма"},
        {25, fit, fmt::format("…и ещё {} писем", 25 - fit)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.letters);
        std::vector<Letter> letters(r.letters, heavy);
        letters[0].from = "первое";
        auto lines = mail_lines(letters);
        ASSERT_EQ(lines.size(), r.kept + (r.last.empty() ? 0 : 1));
        EXPECT_TRUE(lines[0].starts_with("первое | ")) << lines[0];
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < r.kept; ++i) bytes += lines[i].size();
        EXPECT_LE(bytes, kMaxMailBytes);
        if (!r.last.empty()) {
            EXPECT_EQ(lines.back(), r.last);
        }
    }
    // A small letter after a large one that did not fit is counted too, not slipped in out of order.
    std::vector<Letter> mixed(fit + 1, heavy);
    mixed.push_back(Letter{"a", "b", "", "c"});
    EXPECT_EQ(mail_lines(mixed).back(), "…и ещё 2 письма");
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

TEST(MailHost, TakesAPortAfterTheHostAndRefusesWhatIsNoPort) {
    struct Case {
        const char* typed;
        std::optional<MailHost> host;  // none: refused
    };
    const std::vector<Case> cases = {
        {"imap.gmail.com", MailHost{"imap.gmail.com", 993}},
        {"mail.example.org:143", MailHost{"mail.example.org", 143}},
        {"127.0.0.1:1993", MailHost{"127.0.0.1", 1993}},
        {"[::1]:993", MailHost{"::1", 993}},
        {"[fe80::1]", MailHost{"fe80::1", 993}},
        {"mail.example.org:65535", MailHost{"mail.example.org", 65535}},
        {"mail.example.org:", std::nullopt},
        {"mail.example.org:0", std::nullopt},
        {"mail.example.org:65536", std::nullopt},
        {"mail.example.org:99999999999", std::nullopt},
        {"mail.example.org:99a", std::nullopt},
        {"mail.example.org:-1", std::nullopt},
        {":993", std::nullopt},
        {"::1", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]993", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto got = parse_mail_host(c.typed);
        if (c.host) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.host);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_FALSE(got.error().empty());
        }
    }
}

}  // namespace
