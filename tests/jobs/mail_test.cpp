#include "jobs/mail/letters.h"

#include <iconv.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "jobs/mail/imap.h"
#include "jobs/mail/text.h"
#include "mail_corpus.h"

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
        {"a stray byte among UTF-8", "Subject: Привет caf\xE9\r\n\r\n", {"", "Привет caf\uFFFD", "", ""}},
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

// Subjects and senders as mailers fold them: several adjacent encoded words, each decoded by itself, the blanks
// between them gone and the text around them kept.
TEST(MailLetter, FoldedEncodedWordsAsMailersWriteThem) {
    struct Row {
        const char* name;
        std::string value;
        std::string decoded;
    };
    const Row rows[] = {
        {"utf-8 base64 with padding in each word",
         "=?UTF-8?B?0J/RgNC+0L/Rg9GB0Log0L3QsCDQv9Cw0YDQutC+0LLQutGDIA==?=\r\n"
         " =?UTF-8?B?0YMg0LPQu9Cw0LLQvdC+0LPQviDQstGF0L7QtNCw?=",
         "Пропуск на парковку у главного входа"},
        {"three words folded with tabs",
         "=?UTF-8?B?0J7Rh9C10L3RjCDQtNC70LjQvdC90LDRjyDRgtC10LzQsCDQv9C4?=\r\n"
         "\t=?UTF-8?B?0YHRjNC80LAg0L4g0L/QtdGA0LXQvdC+0YHQtSDQstGB0YLRgNC1?=\r\n\t=?UTF-8?B?0YfQuCDQvdCwINGH0LXRgtCy0LXRgNCz?=",
         "Очень длинная тема письма о переносе встречи на четверг"},
        {"windows-1251 quoted-printable, the blank inside the word kept",
         "=?windows-1251?Q?=C2=F1=F2=F0=E5=F7=E0_=EF=E5=F0=E5=ED=EE=F1=E8=F2=F1=FF_?=\r\n"
         " =?windows-1251?Q?=ED=E0_=F7=E5=F2=E2=E5=F0=E3?=",
         "Встреча переносится на четверг"},
        {"koi8-r quoted-printable", "=?koi8-r?Q?=F0=D2=CF=D0=D5=D3=CB_?= =?koi8-r?Q?=CE=C1_=D0=C1=D2=CB=CF=D7=CB=D5?=",
         "Пропуск на парковку"},
        {"plain prefix and suffix kept", "Re: Fwd: =?utf-8?q?=d0=9e=d1=82=d1=87=d1=91=d1=82?= (v2)", "Re: Fwd: Отчёт (v2)"},
        {"text between words keeps its blanks", "=?windows-1251?B?wvHy8OX34A==?= and =?windows-1251?B?wvHy8OX34A==?=",
         "Встреча and Встреча"},
        {"a character split over two words", "=?UTF-8?B?0J/R?= =?UTF-8?B?gNC40LLQtdGC?=", "Привет"},
        {"adjacent words of two charsets", "=?koi8-r?B?896j1A==?= =?UTF-8?B?INC4INCw0LrRgg==?=", "Счёт и акт"},
        {"a language after the charset", "=?UTF-8*ru?Q?=D0=94=D0=B0?=", "Да"},
        {"base64 without its padding", "=?UTF-8?B?0JTQsA?=", "Да"},
        {"unknown charset read as Latin-1", "=?x-unknown?Q?caf=E9?=", "café"},
        {"unfinished word stays as written", "=?UTF-8?B?0JTQsA== tail", "=?UTF-8?B?0JTQsA== tail"},
        {"a blank inside is no word", "=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
        {"an escape decoding to NUL is dropped", "=?UTF-8?Q?a=00b?=", "ab"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(make_letter("Subject: " + r.value + "\r\n\r\n", std::nullopt).subject, r.decoded);
    }
    EXPECT_EQ(make_letter("From: =?koi8-r?B?6dfBziDwxdTSz9c=?=\r\n <ivan@example.ru>\r\n\r\n", std::nullopt).from,
              "Иван Петров <ivan@example.ru>");
}

// The readable text of the first 2048 bytes of a body: the transport form undone, the plain part of a multipart
// letter chosen, and nothing cut in two at the end.
TEST(MailText, SnippetFromTheReadableText) {
    struct Row {
        const char* name;
        std::string header;
        std::string text;
        bool cut;
        std::optional<std::string> readable;
    };
    const std::string b64 = "Content-Transfer-Encoding: base64\r\n";
    const std::string qp = "Content-Transfer-Encoding: quoted-printable\r\n";
    const std::string multipart = "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n";
    const Row rows[] = {
        {"no MIME fields", "Subject: x\r\n\r\n", "Привет\r\n", false, "Привет\r\n"},
        {"base64 cut inside a quantum and a character",
         "Content-Type: text/plain; charset=utf-8\r\n" + b64 + "\r\n", "0J/RgNC40LLQtdGCINC80LjRgCDQv9GA0LjQsg", true,
         "Привет мир при"},
        {"quoted-printable cut inside an escape",
         "Content-Type: text/plain; charset=utf-8\r\n" + qp + "\r\n", "=D0=94=D0=B0=\r\n, =D0=BA=D0=BE=D0=BD=D0=B5=D1=87=D0=BD=D0=", true,
         "Да, конечн"},
        {"windows-1251 base64", "Content-Type: text/plain; charset=\"windows-1251\"\r\n" + b64 + "\r\n",
         "wvHy8OX34A0K", false, "Встреча\r\n"},
        {"raw utf-8 cut inside a character", "Subject: x\r\n\r\n", "abc \xD0", true, "abc "},
        {"raw utf-8 broken inside, not cut", "Subject: x\r\n\r\n", "abc \xD0", false, "abc \xEF\xBF\xBD"},
        {"mixed: a list's HTML letter, not the plain footer after it",
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n",
         "--b1\r\nContent-Type: text/html\r\n\r\n<p>Hello list</p>\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
         "_____ house mailing list\r\n--b1--\r\n",
         false, "Hello list"},
        {"multipart: the plain part, no boundary or part header", multipart,
         "--b1\r\nContent-Type: text/plain\r\n\r\nHi\r\n--b1--\r\n", false, "Hi"},
        {"multipart: html when there is no plain part", multipart,
         "--b1\r\nContent-Type: text/html; charset=utf-8\r\n" + qp +
             "\r\n<p>=D0=94=D0=B0,</p><p>&laquo;=D0=BA=D0=BE=D0=BD=D0=B5=D1=87=D0=BD=D0=BE&raquo;</p>\r\n--b1--\r\n",
         false, "Да,\n«конечно»"},
        {"multipart: a text attachment is not the letter's text", "Content-Type: multipart/mixed; boundary=m\r\n\r\n",
         "--m\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\nlog\r\n"
         "--m\r\nContent-Type: text/plain\r\n\r\nbody\r\n--m--\r\n",
         false, "body"},
        {"multipart: the cut inside the next boundary line", multipart,
         "--b1\r\nContent-Type: text/plain\r\n\r\nHi\r\n--b", true, "Hi\r\n"},
        {"multipart: no part within the bytes", multipart, "This is a multi-part message in MIME format.\r\n", true, ""},
        {"multipart without a boundary cannot be read", "Content-Type: multipart/mixed\r\n\r\n",
         "--x\r\n\r\nraw\r\n", false, std::nullopt},
        {"no text at all: an image", "Content-Type: image/png\r\n" + b64 + "\r\n", "iVBORw0KGgo=", false, ""},
        {"related: only its start part", "Content-Type: multipart/related; boundary=r; start=\"<h@x>\"\r\n\r\n",
         "--r\r\nContent-Type: text/plain\r\n\r\nnot shown\r\n--r\r\nContent-Type: text/html\r\nContent-ID: <h@x>\r\n\r\n"
         "<p>shown</p>\r\n--r--\r\n",
         false, "shown"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(readable_text(r.header, r.text, r.cut), r.readable);
    }
    // Through a letter: one whose text fills the fetched bytes was cut there, and a character cut in two goes.
    std::string cut(kFetchedTextBytes - 5, '\n');
    EXPECT_EQ(make_letter("Subject: x\r\n\r\n", cut + "abc \xD0").snippet, "abc");
    EXPECT_EQ(make_letter("Subject: x\r\n\r\n", "abc \xD0").snippet, "abc \xEF\xBF\xBD");
    EXPECT_EQ(make_letter("Content-Type: multipart/mixed\r\n\r\n", "--x\r\n\r\nraw\r\n").snippet, "--x raw");
}

TEST(MailText, HtmlShowsItsText) {
    const std::pair<std::string, std::string> rows[] = {
        {"<html><head><title>T</title><style>p{x:1}</style></head><body><p>One</p><div>Two<br>three</div></body>",
         "One\nTwo\nthree"},
        {"<script>var a = '<p>';</script>Text &amp; more&nbsp;&#1044;&#x430; &unknown;", "Text & more\u00a0Да &unknown;"},
        {"a < b\r\n   and\tc<!-- hidden -->", "a < b and c"},
        {"<td>cell</td><td>cell</td>", "cell cell"},
        {"Text <a href=\"http://exa", "Text"},
        {"Text <style>cut off", "Text"},
    };
    for (const auto& [html, text] : rows) {
        SCOPED_TRACE(html);
        EXPECT_EQ(html_to_text(html), text);
    }
}

// Letters as Russian mailers send them give the subject, the sender and the first line of the text that Python's
// email package reads from the same files.
TEST(MailLetter, AgreesWithPythonsEmailOnRealisticLetters) {
    auto files = kv::testing::mail::corpus();
    ASSERT_GE(files.size(), 6u);
    auto python = kv::testing::mail::python_readings(files);
    ASSERT_EQ(python.size(), files.size()) << "/usr/bin/python3 could not read the letters";
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].filename().string());
        auto [header, text] = kv::testing::mail::split(kv::testing::slurp(files[i]));
        Letter l = make_letter(header, text.substr(0, kFetchedTextBytes));
        EXPECT_EQ(l.subject, python[i].subject);
        EXPECT_EQ(l.from, python[i].from);
        EXPECT_TRUE(l.snippet.starts_with(python[i].first_line)) << l.snippet;
        EXPECT_FALSE(l.snippet.empty());
        EXPECT_EQ(l.snippet.find("\xEF\xBF\xBD"), std::string::npos) << l.snippet;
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

// A host name of `size` bytes in labels of at most 63.
std::string long_name(std::size_t size) {
    std::string name;
    while (name.size() < size) name += name.size() % 64 == 63 ? '.' : 'a';
    if (name.back() == '.') name.back() = 'a';
    return name;
}

TEST(MailHost, TakesAPortAfterTheHostAndRefusesWhatIsNoHostOrPort) {
    struct Case {
        std::string typed;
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
        {"imap-1.mail_box.example.org.", MailHost{"imap-1.mail_box.example.org.", 993}},
        {"MAIL.Example.ORG:143", MailHost{"MAIL.Example.ORG", 143}},
        {"[2001:db8::ff00:42:8329]:143", MailHost{"2001:db8::ff00:42:8329", 143}},
        {"[::ffff:192.0.2.1]", MailHost{"::ffff:192.0.2.1", 993}},
        // What no host name holds: the brackets' inside must be an address, the name letters, digits, dots.
        {"[:[:1\x97]", std::nullopt},
        {"[]:993", std::nullopt},
        {"[example.org]", std::nullopt},
        {"[::1%eth0]", std::nullopt},
        {"mail example.org", std::nullopt},
        {"mail.example.org\r\nA1 LOGOUT", std::nullopt},
        {"mail/example.org", std::nullopt},
        {"user@mail.example.org", std::nullopt},
        {"mail..example.org", std::nullopt},
        {".example.org", std::nullopt},
        {"почта.рф", std::nullopt},
        {"mail.example.org\x97:993", std::nullopt},
        {std::string(64, 'a') + ".org", std::nullopt},
        {std::string(63, 'a') + ".org", MailHost{std::string(63, 'a') + ".org", 993}},
        // What the TLS layer refuses on every read is not saved either: a label that begins or ends with a
        // hyphen, a name past 253 bytes with its final dot.
        {"imap-.example.ru", std::nullopt},
        {"-imap.example.ru:993", std::nullopt},
        {"imap.example.ru-", std::nullopt},
        {"imap.-.ru", std::nullopt},
        {"xn--80a1acny.xn--p1ai", MailHost{"xn--80a1acny.xn--p1ai", 993}},
        {long_name(253), MailHost{long_name(253), 993}},
        {long_name(253) + ".", std::nullopt},
        {long_name(254), std::nullopt},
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


// Whatever a letter names as its charset and whatever bytes it carries, its texts are UTF-8: iconv passes code
// points past U+10FFFF on for the UCS-4 family and for other spellings of UTF-8, and those would fail every JSON
// answer the letter is in.
TEST(MailCharsets, EveryDecodedTextIsUtf8) {
    struct Row {
        std::string header;
        std::optional<std::string> text;  // none: replacement characters, as many as iconv skips bytes
    };
    const Row rows[] = {
        {"=?ucs-4?B?f////w==?=", "\uFFFD"},
        {"=?UCS-4BE?B?AABEHwARAAA=?=", "\u441F\uFFFD"},
        {"=?ucs-4le?B?////fw==?=", "\uFFFD"},
        {"=?utf-32be?B?f////w==?=", std::nullopt},
        {"=?UCS-4?B?AAAAQQBAAAA=?=", "A\uFFFD"},
        {"=?UTF-8//?Q?=F8=88=80=80=80_x?=", "\uFFFD x"},
        {"=?utf-8,?Q?=F4=90=80=80?=", "\uFFFD"},
        {"=?utf-8//TRANSLIT?Q?=ED=A0=80=D0=94?=", "\uFFFD\uFFFD\uFFFD\u0414"},  // a surrogate, byte by byte
        {"=?utf-8\xE9?Q?=FD=BF=BF=BF=BF=BF?=", "\uFFFD"},
        {"=?utf-8?Q?=C0=AF?=", "\uFFFD\uFFFD"},
        // Names iconv does not know, read as the Encoding Standard labels them.
        {"=?x-cp1251?Q?=CF=F0=E8=E2=E5=F2?=", "Привет"},
        {"=?ks_c_5601-1987?B?x9GxucH2?=", "한국지"},
        {"=?x-mac-cyrillic?Q?=8F=F0=E8=E2=E5=F2?=", "Привет"},
        {"=?x-user-defined?Q?a=80?=", "a\uF780"},
        {"=?hz-gb-2312?Q?abc?=", "\uFFFD"},
        // A name nobody knows: its bytes as Latin-1.
        {"=?no-such-charset-77?Q?caf=E9?=", "café"},
        {"=?iso-10646-ucs-4?B?f////w==?=", "\x7Fÿÿÿ"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.header);
        std::string got = decode_header_text(r.header);
        EXPECT_TRUE(text::is_valid_utf8(got));
        if (r.text) {
            EXPECT_EQ(got, *r.text);
        } else {
            EXPECT_TRUE(!got.empty() && got.find_first_not_of("\xEF\xBF\xBD") == std::string::npos) << got;
        }
    }

    // Bytes across the whole space, through every family of name: never a text that is not UTF-8.
    const char* names[] = {"ucs-4",   "ucs-4le", "utf-32",      "utf-32le", "ucs-2",     "utf-16",    "UTF-8//",
                           "utf-8,",  "utf8\xFF", "x-cp1251",   "koi8-r",   "big5",      "iso-2022-jp", "gb18030",
                           "utf-7",   "shift_jis", "x-user-defined", "euc-kr", "hz-gb-2312", "nonsense"};
    std::uint32_t seed = 1;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        for (int i = 0; i < 200; ++i) {
            std::string bytes(static_cast<std::size_t>(next() >> 16) % 24, '\0');
            for (char& c : bytes) c = static_cast<char>(next() >> 16);
            for (bool cut : {false, true}) {
                std::string got = charset_to_utf8(bytes, name, cut).value_or("");
                ASSERT_TRUE(text::is_valid_utf8(got)) << ::testing::PrintToString(bytes);
            }
        }
    }
}

// A text in each charset the Encoding Standard names reads back to its last character: glibc's windows-1255 and
// windows-1258 hold a letter back for a mark that may follow, and give it only when told the input ended.
TEST(MailCharsets, EveryLabelKeepsTheLastCharacter) {
    const std::string samples[] = {
        "Xin chào",         "שלום, הפגישה נדחתה", "דנה כהן",        "Привет, мир",       "Grüße",
        "Καλημέρα",         "مرحبا",              "สวัสดีครับ",      "日本語のテキスト",  "中文文本",
        "한국어 텍스트",      "Labas rytas, ačiū",  "Dzień dobry, żółć", "Günaydın, ğş",     "Добрий день, ґ",
        "plain text",
    };
    // As a mailer writes the text: iconv's encoder, its own final call included (iso-2022-jp's shift back).
    auto encoded = [](std::string_view name, const std::string& text) -> std::optional<std::string> {
        iconv_t cd = ::iconv_open(std::string(name).c_str(), "UTF-8");
        if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
        std::string out(text.size() * 8 + 16, '\0');
        char* in = const_cast<char*>(text.data());
        std::size_t in_left = text.size();
        char* o = out.data();
        std::size_t o_left = out.size();
        bool whole = ::iconv(cd, &in, &in_left, &o, &o_left) != static_cast<std::size_t>(-1) &&
                     ::iconv(cd, nullptr, nullptr, &o, &o_left) != static_cast<std::size_t>(-1);
        ::iconv_close(cd);
        if (!whole) return std::nullopt;
        out.resize(out.size() - o_left);
        return out;
    };
    std::size_t held_back = 0;
    for (const auto& [label, encoding] : charset_labels()) {
        // The two that are no charset of iconv's read as themselves (a table test above).
        if (encoding == "replacement" || encoding == "x-user-defined") continue;
        SCOPED_TRACE(std::string(label));
        iconv_t own = ::iconv_open("UTF-8", std::string(label).c_str());
        const std::string_view name = own == reinterpret_cast<iconv_t>(-1) ? encoding : label;
        if (own != reinterpret_cast<iconv_t>(-1)) ::iconv_close(own);
        std::size_t read = 0;
        for (const auto& text : samples) {
            auto bytes = encoded(name, text);
            if (!bytes) continue;
            ++read;
            EXPECT_EQ(charset_to_utf8(*bytes, label), text);
            EXPECT_EQ(charset_to_utf8(*bytes, label, true), text);
            if (name.find("1255") != std::string_view::npos || name.find("1258") != std::string_view::npos) ++held_back;
        }
        const bool ascii = name.find("ascii") != std::string_view::npos || name == "ansi_x3.4-1968";
        EXPECT_GE(read, ascii ? 1u : 2u) << "a sample in its script is missing";
    }
    EXPECT_GT(held_back, 0u);
    // Through a letter, as the senders wrote them.
    const std::pair<std::string, std::string> letters[] = {
        {"windows-1255", "\xF9\xEC\xE5\xED, \xE4\xF4\xE2\xE9\xF9\xE4 \xF0\xE3\xE7\xFA\xE4"},
        {"windows-1258", "Xin ch\xE0o"},
    };
    for (const auto& [charset, text] : letters) {
        auto l = make_letter("Content-Type: text/plain; charset=" + charset + "\r\n\r\n", text);
        EXPECT_EQ(l.snippet, charset == "windows-1255" ? "שלום, הפגישה נדחתה" : "Xin chào");
    }
}

// Subjects written in each label as mailers write them (B and Q words made by Python from random text the
// charset holds) read back as that text, and as Python's email package reads them where it knows the label.
TEST(MailCharsets, EncodedWordsAgreeWithPythonsEmailOverEveryLabel) {
    const char* pairs[][2] = {
        {"utf-8", "utf-8"},         {"UTF-8//", "utf-8"},        {"windows-1251", "cp1251"},
        {"cp1251", "cp1251"},       {"x-cp1251", "cp1251"},      {"koi8-r", "koi8_r"},
        {"koi8-u", "koi8_u"},       {"iso-8859-5", "iso8859_5"},
        {"ibm866", "cp866"},        {"cp866", "cp866"},          {"iso-8859-1", "latin-1"},
        {"latin1", "latin-1"},      {"windows-1252", "cp1252"},  {"x-cp1252", "cp1252"},
        {"iso-8859-2", "iso8859_2"}, {"iso-8859-15", "iso8859_15"}, {"iso-8859-7", "iso8859_7"},
        {"iso-8859-8-i", "iso8859_8"}, {"windows-1255", "cp1255"}, {"windows-1256", "cp1256"},
        {"windows-874", "cp874"},   {"ks_c_5601-1987", "cp949"}, {"euc-kr", "euc_kr"},
        {"shift_jis", "shift_jis"}, {"x-sjis", "cp932"},         {"euc-jp", "euc_jp"},
        {"iso-2022-jp", "iso2022_jp"}, {"gb2312", "gb2312"},     {"gbk", "gbk"},
        {"gb18030", "gb18030"},     {"big5", "big5"},            {"utf-16", "utf-16"},
        {"utf-16le", "utf-16-le"},  {"utf-16be", "utf-16-be"},   {"ucs-4", "utf-32-be"},
        {"utf-32", "utf-32"},       {"UCS-4LE", "utf-32-le"},
    };
    process::Command c("/usr/bin/python3");
    c.arg((kv::testing::mail::fixtures() / "charset_reference.py").string());
    c.arg("20261217");
    for (const auto& [label, codec] : pairs) {
        c.arg(label);
        c.arg(codec);
    }
    auto run = process::run(std::move(c), std::chrono::seconds(60));
    ASSERT_TRUE(run && run->status.success()) << "/usr/bin/python3 could not make the subjects";
    std::size_t rows = 0;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line); ++rows) {
        auto j = nlohmann::json::parse(line);
        SCOPED_TRACE(j.dump());
        std::string got = decode_header_text(j["header"].get<std::string>());
        EXPECT_EQ(got, j["text"].get<std::string>());
        if (!j["python"].is_null()) {
            EXPECT_EQ(got, j["python"].get<std::string>());
        }
    }
    EXPECT_EQ(rows, 2 * std::size(pairs));
}

// A text of many "&" and of entities is read in one pass: 1 MiB of it takes milliseconds, where a search for
// ";" to the end at each "&" took seconds.
TEST(MailText, HtmlOfManyAmpersandsIsReadInLinearTime) {
    auto cpu_seconds = [](auto&& work) {
        timespec t0{}, t1{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        work();
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        return static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e9;
    };
    std::string html(1 << 20, '&');
    for (std::size_t i = 0; i + 6 < html.size(); i += 4096) html.replace(i, 5, "&amp;");
    std::string text;
    double seconds = cpu_seconds([&] { text = html_to_text(html); });
    EXPECT_EQ(text.size(), html.size() - 4 * ((html.size() - 7) / 4096 + 1));
    EXPECT_LT(seconds, 2.0) << "a bound far above the milliseconds one pass takes";
    // Unclosed elements, each end tag looked up through them all, cost their square (seconds for this one)
    // but for the parser's stop at its depth.
    std::string nested;
    while (nested.size() < (1u << 20)) nested += "<div></p>";
    EXPECT_LT(cpu_seconds([&] { (void)html_to_text(nested); }), 2.0);
}

// A name iconv does not know is looked up and forgotten: letters naming tens of thousands of distinct charsets
// leave no memory behind.
// Names registered for charsets that iconv knows under another of their names only.
TEST(MailCharsets, RegisteredAliasesReadAsTheirCharsets) {
    const std::tuple<const char*, std::string, std::string> rows[] = {
        {"unicode-1-1-utf-7", "+BCEERwRRBEI- 12:00", "Счёт 12:00"},
        {"UNICODE-1-1-UTF-7", "+BCEERwRRBEI-", "Счёт"},
        {"csUnicode11UTF7", "+BCEERwRRBEI-", "Счёт"},
        {"csUTF7", "+BCEERwRRBEI-", "Счёт"},
        {"csUTF8", "Счёт", "Счёт"},
        {"csWindows1251", "\xD1\xF7\xB8\xF2", "Счёт"},
        {"csKOI8U", "\xF3\xDE\xA3\xD4", "Счёт"},
        {"csUTF16LE", std::string("!\x04G\x04", 4), "Сч"},
    };
    for (const auto& [name, bytes, text] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(charset_to_utf8(bytes, name), text);
    }
    // In an encoded word and as a part's charset alike.
    EXPECT_EQ(decode_header_text("=?unicode-1-1-utf-7?Q?+BCEERwRRBEI-?="), "Счёт");
    Letter l = make_letter("Subject: x\r\nContent-Type: text/plain; charset=unicode-1-1-utf-7\r\n\r\n",
                           std::string_view("+BCEERwRRBEI- +BD0EMA- +BD4EPwQ7BDAEQgRD- 45\r\n"));
    EXPECT_EQ(l.snippet, "Счёт на оплату 45");
}

// Raw 8-bit header bytes as old mailers write them, in the charset the letter names for its text: read in that
// charset where it reads them, else as Latin-1.
TEST(MailLetter, RawHeaderBytesReadInTheLettersOwnCharset) {
    const std::string cp1251 = "\xD1\xF7\xB8\xF2 \xED\xE0 \xEE\xEF\xEB\xE0\xF2\xF3 \xB9" "45";
    const std::string koi8 = "\xF3\xDE\xA3\xD4 \xCE\xC1 \xCF\xD0\xCC\xC1\xD4\xD5 45";
    const std::string cp866 = "\x91\xE7\xF1\xE2 \xAD\xA0 \xAE\xAF\xAB\xA0\xE2\xE3 \xFC" "45";
    const std::string name1251 = "\xC8\xE2\xE0\xED \xCF\xE5\xF2\xF0\xEE\xE2";
    struct Row {
        const char* name;
        std::string header, text;
        std::string from, subject;
    };
    const Row rows[] = {
        {"windows-1251 as the part names it",
         "From: " + name1251 + " <ivan@example.ru>\r\nSubject: " + cp1251 +
             "\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n",
         "\xCF\xF0\xE8\xE2\xE5\xF2\r\n", "Иван Петров <ivan@example.ru>", "Счёт на оплату №45"},
        {"koi8-r of the first part of an alternative",
         "From: \"" + std::string("\xE9\xD7\xC1\xCE") + "\" <ivan@example.ru>\r\nSubject: " + koi8 +
             "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n",
         "--b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\n\xF0\xD2\xC9\xD7\xC5\xD4\r\n--b\r\nContent-Type: text/html; "
         "charset=koi8-r\r\n\r\n<p>\xF0\xD2\xC9\xD7\xC5\xD4</p>\r\n--b--\r\n",
         "Иван <ivan@example.ru>", "Счёт на оплату 45"},
        {"cp866 past an attachment",
         "Subject: " + cp866 + "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n",
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\nx\r\n"
         "--b\r\nContent-Type: text/plain; charset=cp866\r\n\r\n\x8F\xE0\xA8\xA2\xA5\xE2\r\n--b--\r\n",
         "", "Счёт на оплату №45"},
        {"past a blank part in ASCII",
         "Subject: " + cp1251 + "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n",
         "--b\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n\r\n--b\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n"
         "\xCF\xF0\xE8\xE2\xE5\xF2\r\n--b--\r\n",
         "", "Счёт на оплату №45"},
        {"raw utf-8 stays utf-8", "Subject: Счёт\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n", "x\r\n", "",
         "Счёт"},
        {"a charset that cannot read them: Latin-1", "Subject: caf\xE9\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
         "x\r\n", "", "café"},
        {"us-ascii: Latin-1", "Subject: caf\xE9\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n", "x\r\n", "", "café"},
        {"no charset named: Latin-1", "Subject: caf\xE9\r\n\r\n", "x\r\n", "", "café"},
        {"koi8-r words that read as UTF-8 read as their neighbours",
         "Subject: \xEF\xD4\xD0\xD2\xC1\xD7\xD8\xD4\xC5 \xC5\xA3 \xC4\xCF \xD0\xD1\xD4\xCE\xC9\xC3\xD9\r\n"
         "Content-Type: text/plain; charset=koi8-r\r\n\r\n",
         "x\r\n", "", "Отправьте её до пятницы"},
        {"cp866 words that read as UTF-8 read as their neighbours",
         "From: \x88\xA2\xA0\xAD <ivan@example.ru>\r\nSubject: \x92\xA0\xAC \xE1\xA0\xAC \xE0\xA0\xA7\xA1\xA5\xE0\xF1\xE8\xEC\xE1\xEF\r\n"
         "Content-Type: text/plain; charset=cp866\r\n\r\n",
         "x\r\n", "Иван <ivan@example.ru>", "Там сам разберёшься"},
        {"raw utf-8 cut inside its last letter",
         "Subject: \xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xD0\xBE \xD1\x80\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x82\xD0\xB5 \xD0\xB7\xD0\xB0 "
         "\xD0\xBC\xD0\xB0\xD0\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n",
         "x\r\n", "", "Отчёт о работе за ма\uFFFD"},
        {"raw utf-8 cut, no charset named", "Subject: \xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xD0\r\n\r\n", "x\r\n", "",
         "Отчёт \uFFFD"},
        {"encoded words keep their own charset",
         "Subject: =?utf-8?B?0KHRh9GR0YI=?= " + cp1251 + "\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n", "x\r\n",
         "", "Счёт Счёт на оплату №45"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Letter l = make_letter(r.header, std::string_view(r.text));
        EXPECT_EQ(l.from, r.from);
        EXPECT_EQ(l.subject, r.subject);
    }
    // Through the structure, the text part's charset.
    imap::FetchedMessage m;
    m.header = "Subject: " + cp1251 + "\r\n\r\n";
    m.part = imap::body_structure(R"(("text" "plain" ("charset" "windows-1251") NIL NIL "8bit" 8 1))");
    m.text = "\xCF\xF0\xE8\xE2\xE5\xF2\r\n";
    EXPECT_EQ(make_letter(m), (Letter{"", "Счёт на оплату №45", "", "Привет"}));
    // A blank part in ASCII first: the charset of the part shown after it.
    m.then.push_back({*m.part, m.text, false});
    m.part = imap::body_structure(R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 2 1))");
    m.text = "\r\n";
    EXPECT_EQ(make_letter(m), (Letter{"", "Счёт на оплату №45", "", "Привет"}));
}

// A text part in a transfer encoding nobody can undo is opaque: the letter's HTML is read in its place.
TEST(MailText, APartInAnUnknownTransferEncodingIsNotShown) {
    const std::string header = "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n";
    const std::string text = "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: x-gzip64\r\n\r\n"
                             "H4sIAAAAAAAAA3N0cHJ2cXVz9/D08vbx9fMPCAwKDgkNC4+IjIqOiY2LT0hMSk5JTUvPyMzKzsnNyy8oLCou\r\n"
                             "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Счёт оплачен</p>\r\n--b--\r\n";
    EXPECT_EQ(make_letter(header, std::string_view(text)).snippet, "Счёт оплачен");
    EXPECT_EQ(make_letter("Content-Type: text/plain\r\nContent-Transfer-Encoding: x-binhex\r\n\r\n",
                          std::string_view("(This file must be converted with BinHex 4.0)\r\n:!!\r\n"))
                  .snippet,
              "");
}

TEST(MailCharsets, UnknownNamesAreNotKept) {
    auto rss_kb = [] {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
        return 0L;
    };
    auto letter = [](int i) {
        std::string name = fmt::format("x-unknown-{}", i);
        return std::pair{fmt::format("Subject: =?{0}?Q?a=E9?=\r\nContent-Type: text/plain; charset={0}\r\n"
                                     "Content-Transfer-Encoding: quoted-printable\r\n\r\n",
                                     name),
                         std::string("caf=E9\r\n")};
    };
    for (int i = 0; i < 500; ++i) (void)make_letter(letter(i).first, letter(i).second);  // what stays for good
    const long before = rss_kb();
    for (int i = 1000; i < 31000; ++i) {
        auto [header, text] = letter(i);
        Letter l = make_letter(header, text);
        if (i == 1000) {
            EXPECT_EQ(l.subject, "aé");
            EXPECT_EQ(l.snippet, "caf\uFFFD");  // a text in a charset nobody knows reads as UTF-8
        }
    }
    // Kept, each name cost over a kilobyte: 30 000 of them, tens of megabytes.
    EXPECT_LT(rss_kb() - before, 8 * 1024L);
}

}  // namespace

namespace {

// The text part a mail program shows, from the structure the server describes: its section, or none.
TEST(MailStructure, TheFirstReadableTextPartBySection) {
    const std::string plain = R"(("text" "plain" ("charset" "utf-8") NIL NIL "base64" 120 2 NIL NIL NIL NIL))";
    const std::string html = R"(("text" "html" ("charset" "utf-8") NIL NIL "quoted-printable" 300 5 NIL NIL NIL NIL))";
    const std::string pdf = R"(("application" "pdf" ("name" "scan.pdf") NIL NIL "base64" 5000 NIL ("attachment" ("filename" "scan.pdf")) NIL NIL))";
    const std::string png = R"(("image" "png" NIL "<img1@example.ru>" NIL "base64" 900 NIL NIL NIL NIL))";
    const std::string log = R"(("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 20 1 NIL ("attachment" ("filename" "log.txt")) NIL NIL))";
    const std::string forwarded = R"(("message" "rfc822" NIL NIL NIL "7bit" 200 (NIL "fwd" NIL NIL NIL NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 20 1) 9 NIL NIL NIL NIL))";
    auto multi = [](std::string parts, std::string subtype, std::string params = "(\"boundary\" \"b\")") {
        return "(" + parts + " \"" + subtype + "\" " + params + " NIL NIL NIL)";
    };
    // Apple Mail's part of one line break before an inline picture.
    const std::string blank = R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 2 1 NIL ("inline" NIL) NIL NIL))";
    const std::string photo = R"(("image" "jpeg" ("name" "IMG_0001.jpeg") NIL NIL "base64" 9000 NIL ("inline" ("filename" "IMG_0001.jpeg")) NIL NIL))";
    const std::string forwarded_file = R"(("message" "rfc822" NIL NIL NIL "7bit" 200 (NIL "fwd" NIL NIL NIL NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 20 1) 9 NIL ("attachment" ("filename" "fwd.eml")) NIL NIL))";
    const std::string long_plain = R"(("text" "plain" ("charset" "utf-8") NIL NIL "8bit" 2000 40 NIL NIL NIL NIL))";
    std::string deep = plain;
    for (int i = 0; i < 40; ++i) deep = multi(deep, "mixed");
    struct Row {
        const char* name;
        std::string structure;
        std::optional<std::string> section;
        bool html = false;
        std::vector<std::string> then = {};
    };
    const Row rows[] = {
        {"a single part is part 1", plain, "1"},
        {"upper-case names", R"(("TEXT" "PLAIN" ("CHARSET" "KOI8-R") NIL NIL "8BIT" 10 1))", "1"},
        {"html alone", html, "1", true},
        {"alternative: the plain part", multi(plain + html, "alternative"), "1"},
        {"alternative with the plain part second", multi(html + plain, "alternative"), "2"},
        {"alternative in mixed", multi(multi(plain + html, "alternative") + pdf, "mixed"), "1.1"},
        {"an attachment first", multi(pdf + plain, "mixed"), "2"},
        {"a text attachment first", multi(log + plain, "mixed"), "2"},
        {"related in alternative", multi(plain + multi(html + png, "related"), "alternative"), "1"},
        {"related in mixed", multi(multi(html + png, "related") + pdf, "mixed"), "1.1", true},
        {"related: the part its start names",
         multi(png + R"(("text" "html" NIL "<b@x>" NIL "7bit" 10 1))", "related", R"(("start" "<b@x>" "boundary" "r"))"),
         "2", true},
        {"related: other parts are not the text", multi(html + plain, "related"), "1", true},
        {"a forwarded letter is not this letter's text", multi(forwarded + plain, "mixed"), "2"},
        {"a forwarded letter alone shows its text", multi(forwarded, "mixed"), "1.1"},
        {"a letter that is a forwarded one", forwarded, "1.1"},
        {"a forwarded multipart letter alone",
         R"(("message" "rfc822" NIL NIL NIL "7bit" 900 (NIL "fwd" NIL NIL NIL NIL NIL NIL NIL NIL) )" +
             multi(html + plain, "alternative") + " 30 NIL NIL NIL NIL)",
         "1.2"},
        {"a forwarded letter as an attachment is no text", multi(forwarded_file + png, "mixed"), std::nullopt},
        {"a short part has the parts shown after it", multi(blank + photo + plain, "mixed"), "1", false, {"3"}},
        {"and the next one's own choice", multi(blank + photo + multi(html + plain, "alternative"), "mixed"), "1",
         false, {"3.2"}},
        {"past a short one, the next one too", multi(blank + photo + blank + photo + html + plain, "mixed"), "1",
         false, {"3", "5"}},
        {"a part of its own length has none after it", multi(long_plain + photo + plain, "mixed"), "1"},
        {"a forwarded letter is not shown after one", multi(blank + forwarded + plain, "mixed"), "1", false, {"3"}},
        {"alternatives are not shown in turn", multi(blank + html, "alternative"), "1"},
        {"mixed: a list's HTML letter, not its plain footer", multi(html + log.substr(0, log.find(" NIL (\"attachment\"")) + ")", "mixed"),
         "1", true},
        {"mixed: an alternative of HTML alone before a plain part", multi(multi(html, "alternative") + plain, "mixed"), "1.1",
         true},
        {"alternative in mixed still prefers its plain part", multi(multi(html + plain, "alternative") + plain, "mixed"), "1.2",
         false, {"2"}},
        {"a text in an unknown transfer encoding is opaque",
         multi(R"(("text" "plain" ("charset" "utf-8") NIL NIL "x-gzip64" 120 2 NIL NIL NIL NIL))" + html, "alternative"), "2",
         true},
        {"and so is one alone", R"(("text" "plain" NIL NIL NIL "x-binhex" 120 2))", std::nullopt},
        {"uuencode is read", R"(("text" "plain" NIL NIL NIL "x-uuencode" 120 2))", "1"},
        {"no text", multi(png + pdf, "mixed"), std::nullopt},
        {"nested past the parser's depth", deep, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto body = imap::body_structure(r.structure);
        ASSERT_TRUE(body) << r.structure;
        auto text = imap::text_section(*body);
        ASSERT_EQ(text.has_value(), r.section.has_value());
        if (text) {
            EXPECT_EQ(text->section, *r.section);
            EXPECT_EQ(text->part.subtype, r.html ? "html" : "plain");
            std::vector<std::string> then;
            for (const auto& next : text->then) then.push_back(next.section);
            EXPECT_EQ(then, r.then);
        }
    }
    auto one = imap::body_structure(plain);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->encoding, "base64");
    EXPECT_EQ(one->octets, 120u);
    EXPECT_EQ(one->param("CHARSET"), "utf-8");
    EXPECT_EQ(imap::body_structure(R"(("text"))"), std::nullopt);
    // A letter keeps its first parts, up to its own bound, and its own parameters after them.
    std::string many;
    for (int i = 0; i < 3000; ++i) many += plain;
    auto wide = imap::body_structure(multi(many, "mixed"));
    ASSERT_TRUE(wide);
    EXPECT_GT(wide->parts.size(), 500u);
    EXPECT_LT(wide->parts.size(), 1000u);
    EXPECT_EQ(wide->param("boundary"), "b");
    EXPECT_EQ(wide->parts.back().param("charset"), "utf-8");
}

TEST(MailText, TransferEncodingsAsRfc2045ReadsThem) {
    struct Row {
        const char* name;
        std::string encoding, bytes;
        bool cut;
        std::string decoded;
    };
    const Row rows[] = {
        {"base64 whole", "base64", "0LIgMTI6MDAh\r\n", false, "в 12:00!"},
        {"base64 without its last padding", "Base64", "0LIgMTI6MDA\r\n", false, "в 12:00"},
        {"base64 with stray blanks", "base64", "0LIg MTI6\tMDAh  \r\n", false, "в 12:00!"},
        {"base64 cut inside a quantum", "base64", "0LIgMTI6MDA", true, "в 12:"},
        {"base64 padding ends it", "base64", "0JQ=\r\nQUJD\r\n", false, "Д"},
        {"quoted-printable soft break", "quoted-printable", "abc=\r\ndef\r\n", false, "abcdef\r\n"},
        {"quoted-printable blanks after a soft break", "quoted-printable", "abc= \t \r\ndef=  \r\n", false, "abcdef"},
        {"quoted-printable blanks at a line's end go", "quoted-printable", "abc  \r\ndef\t\r\n", false, "abc\r\ndef\r\n"},
        {"quoted-printable lower-case hex", "quoted-printable", "=d0=94=D0=b0", false, "Да"},
        {"quoted-printable stray equals signs stay", "quoted-printable", "x = y =4 =G1\r\n", false, "x = y =4 =G1\r\n"},
        {"quoted-printable cut inside an escape", "quoted-printable", "ab=D0=9", true, "ab\xD0"},
        {"quoted-printable line feeds alone", "quoted-printable", "a=\nb\nc", false, "ab\nc"},
        {"x-uuencode", "x-uuencode", "begin 644 note.txt\r\n@T*'1A]&1T8(@T+W0L\"#0OM\"_T+O0L-&\"T8,@XH26-#4`\r\n`\r\nend\r\n", false,
         "Счёт на оплату №45"},
        {"uuencode without its end line, lines ending in LF", "X-UUE", "begin 600 a\n#86)C\n", false, "abc"},
        {"uuencode by its other name", "uuencode", "begin 644 a\r\n#86)C\r\nend\r\n", false, "abc"},
        {"uuencode without a begin line stays as it is", "x-uuencode", "#86)C\r\n", false, "#86)C\r\n"},
        {"uuencode cut inside a line", "x-uuencode", "begin 644 a\r\n#86)C\r\n@T*'1A]&1T8", true, "abc"},
        {"7bit as it is", "7bit", "abc  \r\n", false, "abc  \r\n"},
        {"no encoding named", "", "=D0", false, "=D0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(decode_transfer(r.bytes, r.encoding, r.cut), r.decoded);
    }
}

TEST(MailText, FlowedTextJoinsItsSoftBreaks) {
    const std::tuple<const char*, std::string, bool, std::string> rows[] = {
        {"delsp=yes deletes the space", "Приве \r\nтствую, \r\nколлеги\r\n", true, "Приветствую,коллеги\n"},
        {"delsp=no keeps it", "Привет \r\nмир\r\n", false, "Привет мир\n"},
        {"a quote at its own depth", "> a \r\n> b\r\nc \r\nd\r\n", false, "> a b\nc d\n"},
        {"a depth change ends the paragraph", "> a \r\nb\r\n", false, "> a \nb\n"},
        {"the signature line is not flowed", "-- \r\nИван\r\n", false, "-- \nИван\n"},
        {"space stuffing goes", " From here\r\n", false, "From here\n"},
        {"a text ending in a soft break", "a \r\nb ", false, "a b \n"},
    };
    for (const auto& [name, text, delsp, joined] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(unflow(text, delsp), joined);
    }
}

TEST(MailText, HtmlDeclaredCharsetByTheStandardsPrescan) {
    const std::string pad(1100, ' ');
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {R"(<html><head><meta http-equiv="Content-Type" content="text/html; charset=windows-1251">)", "CP1251"},
        {"<meta charset=koi8-r>", "KOI8-R"},
        {"<META CHARSET='X-CP1251'/>", "CP1251"},
        {R"(<meta content="text/html; charset='koi8-r'" http-equiv=content-type>)", "KOI8-R"},
        {R"(<meta content="text/html; charset=koi8-r">)", std::nullopt},  // no http-equiv: no pragma
        {"<!-- <meta charset=koi8-r> --><meta charset=windows-1251>", "CP1251"},
        {"<p title='<meta charset=koi8-r>'>x</p>", std::nullopt},
        {"<meta charset=utf-16le>", "UTF-8"},
        {"<meta charset=x-user-defined>", "CP1252"},
        {"<meta charset=no-such-thing><meta charset=koi8-r>", "KOI8-R"},  // a label it cannot use is passed over
        {"<meta charset=latin1>", "CP1252"},
        {pad + "<meta charset=koi8-r>", std::nullopt},
        {"\xEF\xBB\xBF<meta charset=koi8-r>", "UTF-8"},
        {"<meta", std::nullopt},
    };
    for (const auto& [html, charset] : rows) {
        SCOPED_TRACE(html.substr(0, 80));
        EXPECT_EQ(html_declared_charset(html), charset);
    }
}

TEST(MailText, HtmlReferencesAndMarkupAsTheStandardReadsThem) {
    std::string deep;
    for (int i = 0; i < 400; ++i) deep += "<div>";
    const std::pair<std::string, std::string> rows[] = {
        {"x &rarr; y &eacute;&trade;&ensp;z", "x → y é™\u2002z"},
        {"&NotEqualTilde; &bigstar; &check;", "≂̸ ★ ✓"},
        {"&#128;&#150;&#x9D;&#0;&#55296;&#x110000;&#1055;&#x440;", "€–\uFFFD\uFFFD\uFFFDПр"},
        {"&copy 2024 &notit; &amp;rarr; &ampx & ;", "© 2024 ¬it; &rarr; &x & ;"},
        {"&lt;b&gt; is no tag, &quot;quoted&quot;", "<b> is no tag, \"quoted\""},
        {"<a title=\"&quot;x&gt;\" href='a&b'>link</a>", "link"},
        {"a<![CDATA[x<y]]>b", "ab"},
        {"Word<![if !supportLists]>·<![endif]> list<!--[if mso]><p>no</p><![endif]-->", "Word· list"},
        {"<script>if (a<b) x = '</p>';</script>after", "after"},
        {"<head><title>T</title><style>p{}</style></head><body>shown</body>", "shown"},
        {"a<br/>b<p>c<p>d", "a\nb\nc\nd"},
        {"text " + deep + "deeper", "text"},
        // Read as the UTF-8 it is, whatever its first bytes look like.
        {std::string("<\0p\0>\0x\0", 8), "x"},
        {"\xEF\xBB\xBFLo\xC2\xA7 text", "Lo§ text"},
    };
    for (const auto& [html, text] : rows) {
        SCOPED_TRACE(html.substr(0, 80));
        EXPECT_EQ(html_to_text(html), text);
    }
    EXPECT_EQ(html_to_text("a &rar", true), "a");
    EXPECT_EQ(html_to_text("a &rar", false), "a &rar");
    EXPECT_EQ(html_to_text("a &#10", true), "a");
}

TEST(MailText, APartReadsInTheCharsetItsStructureOrItsHeadNames) {
    const std::string meta = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
                             "</head><body><p>\xC4\xEE\xE1\xF0\xFB\xE9 \xE4\xE5\xED\xFC!</p></body></html>";
    struct Row {
        const char* name;
        TextPart part;
        std::string bytes;
        bool cut;
        std::string text;
    };
    const Row rows[] = {
        {"html: the head's charset without one named", {.html = true}, meta, false, "Добрый день!"},
        {"html: the server's US-ASCII stands for none", {.html = true, .charset = "us-ascii"}, meta, false, "Добрый день!"},
        {"html: the named charset wins", {.html = true, .charset = "koi8-r"}, meta, false, "дНАПШИ ДЕМЭ!"},
        {"plain: base64 without padding", {.charset = "utf-8", .encoding = "base64"}, "0LIgMTI6MDAh", false, "в 12:00!"},
        {"plain: flowed with delsp", {.charset = "utf-8", .flowed = true, .delsp = true}, "Приве \r\nтствую\r\n", false,
         "Приветствую\n"},
        {"plain: cut inside a character", {.charset = "utf-8"}, "Да\xD0", true, "Да"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(part_text(r.part, r.bytes, r.cut), r.text);
    }
}

// Senders as mail programs show them.
TEST(MailLetter, SendersAsAMailProgramShowsThem) {
    const std::pair<std::string, std::string> rows[] = {
        {"=?utf-8?B?\?= <robot@example.ru>", "robot@example.ru"},
        {"\"=?utf-8?B?0JjQstCw0L0=?=\" <x@y.ru>", "Иван <x@y.ru>"},
        {"\"=?utf-8?B?0JjQstCw0L0=?= =?utf-8?B?0JjQstCw0L0=?=\" <x@y.ru>", "ИванИван <x@y.ru>"},
        {"\"Ivan Petrov\" <x@y.ru>", "Ivan Petrov <x@y.ru>"},
        {"\"Petrov, Ivan\" <x@y.ru>", "\"Petrov, Ivan\" <x@y.ru>"},
        {"=?utf-8?Q?Petrov=2C_Ivan?= <x@y.ru>", "\"Petrov, Ivan\" <x@y.ru>"},
        {"Ivan \"the\" Petrov <x@y.ru>", "Ivan the Petrov <x@y.ru>"},
        {"<x@y.ru>", "x@y.ru"},
        {"x@y.ru (Ivan)", "x@y.ru"},
        {"Ivan <x@y.ru>, Anna <a@b.ru>", "Ivan <x@y.ru>, Anna <a@b.ru>"},
        {"=?utf-8?B?0JjQstCw0L0=?=<x@y.ru>", "Иван <x@y.ru>"},
        {"\"a \\\"q\\\" b.\" <x@y.ru>", "\"a \\\"q\\\" b.\" <x@y.ru>"},
        // Forms that are no list of mailboxes stand decoded as they are.
        {"undisclosed-recipients:;", "undisclosed-recipients:;"},
        {"=?utf-8?B?0JjQstCw0L0=?=", "Иван"},
        {"\"unclosed <x@y.ru>", "\"unclosed <x@y.ru>"},
    };
    for (const auto& [value, shown] : rows) {
        SCOPED_TRACE(value);
        EXPECT_EQ(make_letter("From: " + value + "\r\n\r\n", std::nullopt).from, shown);
    }
}

}  // namespace
