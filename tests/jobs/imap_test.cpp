// The mail reader against a scripted IMAP server (transcripts and misbehaviour) and against Debian's dovecot.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <functional>

#include <fmt/format.h>

#include "base/text.h"
#include "base/threads.h"
#include "bridge/resident.h"
#include "jobs/mail/imap.h"
#include "jobs/mail/letters.h"
#include "testing/fake_http.h"
#include "testing/imap_peer.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::jobs;
using kv::testing::CertNames;
using kv::testing::DovecotPeer;
using kv::testing::ImapReply;
using kv::testing::ScriptedImapPeer;
using kv::testing::TestCertificates;

namespace {

const TestCertificates& authority() { return kv::testing::process_trusted_authority(); }

// The header item of the first FETCH: the fields a letter is read by, in a bounded part.
const std::string kHeaderItem = "BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE MIME-VERSION CONTENT-TYPE "
                                "CONTENT-TRANSFER-ENCODING)]<0.65536>";

std::string letter(int n) {
    return "From: Sender " + std::to_string(n) + " <s@example.org>\r\nSubject: letter " + std::to_string(n) +
           "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0300\r\n\r\nText of " + std::to_string(n) + "\r\n";
}

Mailbox box(std::uint16_t port, std::string host = "127.0.0.1") { return Mailbox{std::move(host), port, "user", "INBOX"}; }

// A mailbox handler with one command answered differently.
ScriptedImapPeer::Handler with(std::vector<std::string> letters, std::string word, ScriptedImapPeer::Handler other) {
    auto base = ScriptedImapPeer::mailbox(std::move(letters));
    return [=](const std::string& tag, const std::string& command) {
        auto w = command.substr(0, command.find(' '));
        return w == word ? other(tag, command) : base(tag, command);
    };
}

ScriptedImapPeer::Handler reply(std::string bytes, bool close = false) {
    return [=](const std::string&, const std::string&) { return ImapReply{bytes, false, close}; };
}

bool any_starts(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        auto sp = l.find(' ');
        return sp != std::string::npos && std::string_view(l).substr(sp + 1).starts_with(prefix);
    });
}

TEST(ImapScripted, StartTlsTranscriptAndDecodedLetters) {
    ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})},
                          ScriptedImapPeer::mailbox({letter(1), letter(2), letter(3)}));
    auto letters = fetch_unread_mail(box(peer.port()), R"(p"w\d)");
    ASSERT_TRUE(letters) << letters.error();
    const std::vector<std::string> expected = {
        "a1 CAPABILITY", "a2 STARTTLS", R"(a3 LOGIN "user" "p\"w\\d")", R"(a4 SELECT "INBOX")", "a5 SEARCH UNSEEN",
        "a6 FETCH 3,2,1 (BODYSTRUCTURE " + kHeaderItem + ")", "a7 FETCH 3,2,1 (BODY.PEEK[1]<0.16384>)", "a8 LOGOUT"};
    EXPECT_EQ(peer.lines(), expected);
    ASSERT_EQ(letters->size(), 3u);
    EXPECT_EQ((*letters)[0], (Letter{"Sender 3 <s@example.org>", "letter 3", "Mon, 1 Jan 2024 10:00:00 +0300", "Text of 3"}));
    EXPECT_EQ((*letters)[2].subject, "letter 1");
}

TEST(ImapScripted, ImplicitTlsSendsLoginFirst) {
    ScriptedImapPeer peer({.implicit_tls = true, .certs = authority().issue({{"localhost"}, {}})},
                          ScriptedImapPeer::mailbox({letter(1)}));
    auto letters = fetch_unread_mail(box(peer.port(), "localhost"), "pw", {.tls = imap::TlsMode::Implicit});
    ASSERT_TRUE(letters) << letters.error();
    auto lines = peer.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), R"(a1 LOGIN "user" "pw")");
    EXPECT_FALSE(any_starts(lines, "CAPABILITY"));
    EXPECT_EQ(letters->size(), 1u);
}

// Each letter's text part is fetched by its section, one FETCH for each section the letters' structures name; a
// letter whose structure cannot be read gets the first bytes of its whole text, one without text nothing more.
TEST(ImapScripted, TextPartsAreFetchedByTheirSections) {
    // The text part's size as the structure gives it: the bytes fetched are the whole part, base64 unpadded.
    auto pdf_then_plain = [](int octets) {
        return fmt::format(R"(BODYSTRUCTURE (("application" "pdf" NIL NIL NIL "base64" 5000 NIL ("attachment" NIL) NIL NIL))"
                           R"(("text" "plain" ("charset" "utf-8") NIL NIL "base64" {} 1 NIL NIL NIL NIL) "mixed" ("boundary" "b")))",
                           octets);
    };
    auto handler = [&](const std::string&, const std::string& command) -> ImapReply {
        auto word = command.substr(0, command.find(' '));
        if (word != "FETCH") return ScriptedImapPeer::mailbox({letter(1), letter(2), letter(3), letter(4)})("", command);
        if (command.find("BODYSTRUCTURE") != std::string::npos)
            return {"* 4 FETCH (" + pdf_then_plain(52) + " BODY[HEADER] \"Subject: four\")\r\n"
                    "* 3 FETCH (BODYSTRUCTURE (\"image\" \"png\" NIL NIL NIL \"base64\" 10) BODY[HEADER] \"Subject: three\")\r\n"
                    "* 2 FETCH (BODY[HEADER] \"Subject: two\")\r\n"
                    "* 1 FETCH (" + pdf_then_plain(6) + " BODY[HEADER] \"Subject: one\")\r\n{tag} OK\r\n"};
        if (command.find("BODY.PEEK[2]") != std::string::npos)
            return {"* 4 FETCH (BODY[2]<0> \"0J7RgtGB0LrQsNC90LjRgNC+0LLQsNC90L4g0L3QsCDQnNCk0KMu\")\r\n"
                    "* 1 FETCH (BODY[2]<0> \"0JTQsA\")\r\n{tag} OK\r\n"};
        return {"* 2 FETCH (BODY[TEXT]<0> \"raw text\")\r\n{tag} OK\r\n"};
    };
    ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})}, handler);
    auto letters = fetch_unread_mail(box(peer.port()), "pw");
    ASSERT_TRUE(letters) << letters.error();
    auto lines = peer.lines();
    ASSERT_GE(lines.size(), 4u);
    const std::vector<std::string> fetches(lines.end() - 4, lines.end() - 1);
    EXPECT_EQ(fetches, (std::vector<std::string>{"a6 FETCH 4,3,2,1 (BODYSTRUCTURE " + kHeaderItem + ")",
                                                 "a7 FETCH 4,1 (BODY.PEEK[2]<0.16384>)",
                                                 "a8 FETCH 2 (BODY.PEEK[TEXT]<0.2048>)"}));
    ASSERT_EQ(letters->size(), 4u);
    EXPECT_EQ((*letters)[0], (Letter{"", "four", "", "Отсканировано на МФУ."}));
    EXPECT_EQ((*letters)[1], (Letter{"", "three", "", ""}));
    EXPECT_EQ((*letters)[2], (Letter{"", "two", "", "raw text"}));
    EXPECT_EQ((*letters)[3], (Letter{"", "one", "", "Да"}));
}

struct FailureCase {
    const char* name;
    std::string word;  // the command answered by `handler`
    ScriptedImapPeer::Handler handler;
    std::string error;
    bool logout = false;  // whether LOGOUT may be seen
};

TEST(ImapScripted, FailuresEndTheCallWithTheClientsText) {
    const std::vector<FailureCase> cases = {
        {"no STARTTLS offered", "CAPABILITY", reply("* CAPABILITY IMAP4rev1\r\n{tag} OK\r\n"),
         "StartTls is not available on the server"},
        {"login refused", "LOGIN", reply("{tag} NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"),
         "почта не пустила: No Response: Authentication failed."},
        {"login BAD", "LOGIN", reply("{tag} BAD bad syntax\r\n"), "почта не пустила: Bad Response: bad syntax"},
        {"BYE at login", "LOGIN", reply("* BYE going away\r\n", true), "почта не пустила: Bye Response: going away"},
        {"missing folder", "SELECT", reply("{tag} NO Mailbox doesn't exist: Nope\r\n"),
         "No Response: Mailbox doesn't exist: Nope"},
        {"mismatched tag", "SEARCH", reply("* SEARCH 1\r\nzz9 OK done\r\n"), "Mismatched Tag: zz9"},
        {"unparseable status", "SEARCH", reply("{tag} MAYBE\r\n"), "Unable to parse status response"},
        {"status text not UTF-8", "SELECT", reply("{tag} NO \xff\xfe\r\n"), "Unable to parse data as UTF-8 text"},
        {"continuation not asked for", "SELECT", reply("+ go on\r\n"), "Unexpected Response: + go on"},
        {"bad search number", "SEARCH", reply("* SEARCH 1 x\r\n{tag} OK\r\n"), "Unexpected Response: * SEARCH 1 x"},
        {"drop inside a literal", "FETCH", reply("* 1 FETCH (BODY[HEADER] {100}\r\nSubject: cut", true),
         "Connection Lost"},
        {"drop before the answer", "SELECT", reply("", true), "Connection Lost"},
        {"malformed FETCH", "FETCH", reply("* 1 FETCH (BODY[HEADER]\r\n{tag} OK\r\n"),
         "Unexpected Response: * 1 FETCH (BODY[HEADER]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})}, with({letter(1)}, c.word, c.handler));
        auto letters = fetch_unread_mail(box(peer.port()), "pw");
        ASSERT_FALSE(letters);
        EXPECT_EQ(letters.error(), c.error);
        EXPECT_FALSE(any_starts(peer.lines(), "LOGOUT"));
        if (c.word == "CAPABILITY") {
            EXPECT_FALSE(any_starts(peer.lines(), "LOGIN"));
        }
    }
}

TEST(ImapScripted, AnswerOverTheWholeCapIsRefused) {
    // Many literals, each under its own cap, that together pass the cap of one answer.
    std::string chunk(1u << 20, 'x');
    std::string many;
    for (int i = 1; i <= 17; ++i)
        many += "* " + std::to_string(i) + " FETCH (BODY[TEXT]<0> {" + std::to_string(chunk.size()) + "}\r\n" + chunk + ")\r\n";
    ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})}, with({letter(1)}, "FETCH", reply(many)));
    auto letters = fetch_unread_mail(box(peer.port()), "pw");
    ASSERT_FALSE(letters);
    EXPECT_EQ(letters.error(), "Unexpected Response: answer over 16777216 bytes");
}

// A server that sends more than was asked (a whole header of 1.5 MB for the bounded fields, a structure of 17 MB,
// past what one response may keep): the letter keeps what its bounds allow, a response past them is dropped and
// the letter read from its whole text's first bytes; the letters beside it are read as ever.
TEST(ImapScripted, MoreThanWasAskedCostsOnlyTheLetterItCameFor) {
    const std::string big_header = "Subject: big\r\n" + std::string(1'500'000, 'x') + "\r\n\r\n";
    std::string huge = "(";
    while (huge.size() < (17u << 20)) huge += "()";
    huge += " \"mixed\")";
    const std::string plain = R"(("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 10 1))";
    std::vector<std::string> asked;
    auto base = ScriptedImapPeer::mailbox({letter(1), letter(2), letter(3)});
    ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})}, [&](const std::string& tag, const std::string& command) {
        if (!command.starts_with("FETCH")) return base(tag, command);
        asked.push_back(command);
        if (command.find("BODYSTRUCTURE") != std::string::npos)
            return ImapReply{fmt::format("* 3 FETCH (BODYSTRUCTURE {} BODY[HEADER] {{{}}}\r\n{})\r\n"
                                         "* 2 FETCH (BODYSTRUCTURE {} BODY[HEADER] {{14}}\r\nSubject: two\r\n)\r\n"
                                         "* 1 FETCH (BODYSTRUCTURE {} BODY[HEADER] {{16}}\r\nSubject: three\r\n)\r\n{{tag}} OK\r\n",
                                         plain, big_header.size(), big_header, huge, plain)};
        if (command.find("TEXT") != std::string::npos)
            return ImapReply{"* 2 FETCH (BODY[HEADER.FIELDS (SUBJECT)]<0> {19}\r\nSubject: lost two\r\n BODY[TEXT]<0> {9}\r\nText of 2)\r\n"
                             "{tag} OK\r\n"};
        return ImapReply{"* 3 FETCH (BODY[1]<0> \"Text of 3\")\r\n* 1 FETCH (BODY[1]<0> \"Text of 1\")\r\n{tag} OK\r\n"};
    });
    auto got = fetch_unread_mail(box(peer.port()), "pw");
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0], (Letter{"", "big", "", "Text of 3"}));
    EXPECT_EQ((*got)[1], (Letter{"", "lost two", "", "Text of 2"}));
    EXPECT_EQ((*got)[2], (Letter{"", "three", "", "Text of 1"}));
    // The letter whose structure was dropped is asked for its header with its text.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2], "FETCH 2 (" + kHeaderItem + " BODY.PEEK[TEXT]<0.2048>)");
}

// Whatever a server's structure is made of, a read takes at most a small multiple of the answer's cap: two bytes of
// "()" are a part, four of "\"a\" " a parameter, and each became a parsed value of 64 bytes and more (a 15 MB
// structure of empty parts took 2.3 GB). What passes the letter's own bounds is skipped as it is read, so the
// letter is still read from the parts kept.
TEST(ImapScripted, AStructureOfAnySizeTakesASmallMultipleOfTheAnswerCap) {
    using kv::bridge::testing::kMiB;
    constexpr std::size_t kSize = 15u << 20;
    auto repeat = [](std::string_view piece, std::size_t size) {
        std::string out;
        out.reserve(size + piece.size());
        while (out.size() < size) out += piece;
        return out;
    };
    // Four parts in each part, eleven deep: 4^11 empty parts at the bottom.
    std::string deep = "()";
    for (int level = 0; level < 11; ++level) deep = "(" + repeat(deep, 4 * deep.size()) + ")";
    const std::string plain = R"(("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 4 1 NIL NIL NIL NIL))";
    const std::string attachment =
        R"(("application" "octet-stream" ("name" "a.bin") NIL NIL "base64" 10 NIL ("attachment" ("filename" "a.bin")) NIL NIL))";
    struct Row {
        const char* name;
        std::string structure;
        std::string snippet;  // from the parts kept
    };
    const Row rows[] = {
        {"empty parts side by side", "(" + repeat("()", kSize) + " \"mixed\")", ""},
        {"parts in parts", "(" + deep + " \"mixed\")", ""},
        {"one part's parameter list",
         R"(("text" "plain" ()" + repeat(R"("a" "b" )", kSize) + R"("c" "d") NIL NIL "7bit" 9 1))", "text"},
        {"parts of one empty string each", "(" + repeat(R"(("" ""))", kSize) + " \"mixed\")", ""},
        {"five thousand ordinary parts", "(" + plain + repeat(attachment, 5000 * attachment.size()) + " \"mixed\" (\"boundary\" \"b\"))",
         "text"},
        {"the text past thousands of empty parts", "(" + repeat("()", kSize) + plain + " \"mixed\")", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string header = "Subject: wide\r\n\r\n";
        const std::string structures = fmt::format("* 1 FETCH (BODYSTRUCTURE {} BODY[HEADER] {{{}}}\r\n{})\r\n{{tag}} OK\r\n",
                                                   row.structure, header.size(), header);
        auto base = ScriptedImapPeer::mailbox({letter(1)});
        ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})},
                              [&](const std::string& tag, const std::string& command) {
                                  if (command.find("BODYSTRUCTURE") != std::string::npos) return ImapReply{structures};
                                  if (command.starts_with("FETCH")) return ImapReply{"* 1 FETCH (BODY[1] \"text\")\r\n{tag} OK\r\n"};
                                  return base(tag, command);
                              });
        ASSERT_TRUE(kv::bridge::testing::restart_peak()) << "the kernel keeps the high-water mark of memory";
        const std::size_t before = kv::bridge::testing::resident_bytes();
        auto letters = fetch_unread_mail(box(peer.port()), "pw");
        const std::size_t peak = kv::bridge::testing::peak_bytes() - before;
        // The server's copy of its answer counts here too.
        EXPECT_LT(peak, 128 * kMiB) << peak / kMiB << " MB";
        ASSERT_TRUE(letters) << letters.error();
        ASSERT_EQ(letters->size(), 1u);
        EXPECT_EQ((*letters)[0].subject, "wide");
        EXPECT_EQ((*letters)[0].snippet, row.snippet);
    }
}

// One letter of 9 000 empty parts and twenty digests of a hundred letters each among the 25 newest, as dovecot,
// cyrus and courier describe them (cyrus in upper case, courier without extension data): every letter is read,
// none costs the others their place in the answer.
TEST(ImapScripted, AWideLetterAndDigestsLeaveEveryLetterRead) {
    struct Form {
        const char* server;
        std::string ext;  // extension data of a part
        bool upper;
    };
    const Form forms[] = {{"dovecot", " NIL NIL NIL NIL", false}, {"cyrus", " NIL NIL NIL NIL", true}, {"courier", "", false}};
    for (const Form& f : forms) {
        SCOPED_TRACE(f.server);
        auto name = [&](std::string s) { return f.upper ? text::to_upper(s) : s; };
        auto text_part = [&](const std::string& charset, int octets) {
            return fmt::format(R"(("{}" "{}" ("{}" "{}") NIL NIL "{}" {} 1{}))", name("text"), name("plain"), name("charset"),
                               charset, name("7bit"), octets, f.ext);
        };
        auto multi = [&](const std::string& parts, const char* subtype) {
            return fmt::format(R"(({} "{}"{}))", parts, name(subtype), f.ext.empty() ? "" : R"( ("boundary" "b") NIL NIL NIL)");
        };
        std::string wide = text_part("utf-8", 20);
        for (int i = 0; i < 9000; ++i) wide += text_part("us-ascii", 0);
        wide = multi(wide, "mixed");
        std::string digest;
        for (int i = 0; i < 100; ++i) {
            const std::string who = R"((("Иван Петров" NIL "ivan" "example.ru")))";
            digest += fmt::format(
                R"(("{}" "{}" NIL NIL NIL "{}" 420 ("Mon, 1 Dec 2025 10:00:00 +0300" "Message {}" {} {} {} ((NIL NIL "list" "example.ru")) NIL NIL NIL "<{}@example.ru>") {} 12{}))",
                name("message"), name("rfc822"), name("7bit"), i, who, who, who, i, text_part("utf-8", 300), f.ext);
        }
        digest = multi(text_part("utf-8", 40) + multi(digest, "digest"), "mixed");
        auto structure = [&](int n) { return n <= 4 ? text_part("utf-8", 20) : n == 5 ? wide : digest; };
        std::vector<std::string> letters;
        for (int n = 1; n <= 25; ++n) letters.push_back(letter(n));
        auto base = ScriptedImapPeer::mailbox(letters);
        ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})},
                              [&](const std::string& tag, const std::string& command) {
                                  if (!command.starts_with("FETCH")) return base(tag, command);
                                  std::string out;
                                  const bool structures = command.find("BODYSTRUCTURE") != std::string::npos;
                                  std::string set = command.substr(6, command.find(' ', 6) - 6);
                                  for (std::size_t at = 0; at < set.size();) {
                                      auto comma = set.find(',', at);
                                      const int n = std::stoi(set.substr(at, comma - at));
                                      at = comma == std::string::npos ? set.size() : comma + 1;
                                      const std::string body = fmt::format("Text of {}", n);
                                      const std::string header = fmt::format("Subject: letter {}\r\n\r\n", n);
                                      out += structures ? fmt::format("* {} FETCH (BODYSTRUCTURE {} BODY[HEADER] {{{}}}\r\n{})\r\n", n,
                                                                      structure(n), header.size(), header)
                                                        : fmt::format("* {} FETCH (BODY[1] \"{}\")\r\n", n, body);
                                  }
                                  return ImapReply{out + "{tag} OK\r\n"};
                              });
        auto got = fetch_unread_mail(box(peer.port()), "pw");
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(got->size(), 25u);
        for (int n = 25; n >= 1; --n) {
            const Letter& l = (*got)[25 - n];
            EXPECT_EQ(l.subject, fmt::format("letter {}", n));
            EXPECT_EQ(l.snippet, fmt::format("Text of {}", n));
        }
    }
}

TEST(ImapScripted, UnsolicitedResponsesSkippedAndEveryAskedFetchALetter) {
    // Asked for 3,2,1: the flags-only response of 3 still makes a letter, the one of 5 (never asked) none.
    ScriptedImapPeer peer(
        {.certs = authority().issue({{}, {"127.0.0.1"}})},
        with({letter(1), letter(2), letter(3)}, "FETCH",
             reply("* 3 EXISTS\r\n* 1 EXPUNGE\r\n* FLAGS (\\Seen)\r\n* OK [ALERT] note\r\n"
                   "* 2 FETCH (FLAGS (\\Seen) UID 9 BODY[HEADER] \"Subject: quoted\\\"q\\\"\" BODY[TEXT]<0> NIL)\r\n"
                   "* 3 FETCH (FLAGS (\\Recent))\r\n* 5 FETCH (FLAGS (\\Recent))\r\n"
                   "* 1 FETCH (BODY[TEXT]<0> {5}\r\nhello BODY[HEADER] {12}\r\nSubject: l\r\n)\r\n{tag} OK\r\n")));
    auto letters = fetch_unread_mail(box(peer.port()), "pw");
    ASSERT_TRUE(letters) << letters.error();
    // Newest first, whatever order the responses came in.
    ASSERT_EQ(letters->size(), 3u);
    EXPECT_EQ((*letters)[0], (Letter{"", "(без темы)", "", ""}));
    EXPECT_EQ((*letters)[1].subject, "quoted\"q\"");
    EXPECT_EQ((*letters)[2], (Letter{"", "l", "", "hello"}));
}

// A server that answers the FETCH of 25 letters with 500 keeps them to itself; a letter split over two responses
// is one letter.
TEST(ImapScripted, AFetchFloodGivesOnlyTheLettersAskedFor) {
    std::vector<std::string> thirty;
    for (int i = 1; i <= 30; ++i) thirty.push_back(letter(i));
    std::string flood = "* 7 FETCH (FLAGS (\\Seen))\r\n";
    for (int n = 500; n >= 1; --n) flood += fmt::format("* {} FETCH (BODY[HEADER] \"Subject: s{}\")\r\n", n, n);
    flood += "* 30 FETCH (BODY[HEADER] \"Subject: again\" BODY[TEXT]<0> \"text\")\r\n{tag} OK\r\n";
    ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})}, with(thirty, "FETCH", reply(flood)));
    auto letters = fetch_unread_mail(box(peer.port()), "pw");
    ASSERT_TRUE(letters) << letters.error();
    std::vector<std::string> got;
    for (const auto& l : *letters) got.push_back(l.subject + "/" + l.snippet);
    std::vector<std::string> expected;
    for (int n = 30; n >= 6; --n) expected.push_back(fmt::format("s{}/{}", n, n == 30 ? "text" : ""));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(letters->size(), imap::kMaxLetters);
}

TEST(ImapScripted, LogoutAnsweredWithByeAloneStillGivesTheLetters) {
    ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})},
                          with({letter(1)}, "LOGOUT", reply("* BYE\r\n", true)));
    auto letters = fetch_unread_mail(box(peer.port()), "pw");
    ASSERT_TRUE(letters) << letters.error();
    EXPECT_EQ(letters->size(), 1u);
}

TEST(ImapScripted, NothingUnseenSendsNoFetchButLogout) {
    ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})}, ScriptedImapPeer::mailbox({}));
    auto letters = fetch_unread_mail(box(peer.port()), "pw");
    ASSERT_TRUE(letters) << letters.error();
    EXPECT_TRUE(letters->empty());
    EXPECT_FALSE(any_starts(peer.lines(), "FETCH"));
    EXPECT_TRUE(any_starts(peer.lines(), "LOGOUT"));
}

TEST(ImapScripted, LineBreakInPasswordOrFolderIsRefusedBeforeSending) {
    ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})}, ScriptedImapPeer::mailbox({letter(1)}));
    auto refused = fetch_unread_mail(box(peer.port()), "sec\nret");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "почта не пустила: Invalid character '\\n' in argument 'password' of command 'LOGIN'");
    EXPECT_FALSE(any_starts(peer.lines(), "LOGIN"));
    for (const auto& l : peer.lines()) EXPECT_EQ(l.find("sec"), std::string::npos);

    auto folder = box(peer.port());
    folder.folder = "IN\rBOX";
    auto bad = fetch_unread_mail(folder, "pw");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Invalid character '\\r' in argument 'mailbox' of command 'SELECT'");
}

TEST(ImapScripted, SilentServerEndsWithinTheReadLimit) {
    ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})},
                          with({letter(1)}, "SELECT", reply("")));
    auto letters = fetch_unread_mail(box(peer.port()), "pw", {.limits = {.io = std::chrono::milliseconds(200)}});
    ASSERT_FALSE(letters);
    EXPECT_EQ(letters.error(), "нет ответа вовремя");
}

// A quit while a server that accepted says nothing more ends the read at once, not at the read limit (60 s).
TEST(ImapScripted, AStopEndsTheWaitOnASilentServerAtOnce) {
    auto selected = std::make_shared<std::atomic<bool>>(false);
    ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})},
                          with({letter(1)}, "SELECT", [selected](const std::string&, const std::string&) {
                              selected->store(true);
                              return ImapReply{"", false, false};
                          }));
    StopFlag stop = make_stop_flag();
    auto read = std::async(std::launch::async, [&] {
        StopScope scope(stop);
        return fetch_unread_mail(box(peer.port()), "pw");
    });
    ASSERT_TRUE(kv::testing::eventually([&] { return selected->load(); }, std::chrono::seconds(30)));
    stop->store(true);
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto letters = read.get();
    ASSERT_FALSE(letters);
    EXPECT_EQ(letters.error(), "прервано: Korvane завершает работу");
    // Raised before the read, the stop lets it log in nowhere.
    auto logins = [&] {
        auto lines = peer.lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" LOGIN ") != std::string::npos; });
    };
    const auto before = logins();
    auto late = imap::connect("127.0.0.1", peer.port(), {}, stop);
    if (late) {
        auto none = imap::read_unseen(**late, imap::TlsMode::StartTls, {"user", "pw", "INBOX"});
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(), "прервано: Korvane завершает работу");
    } else {
        EXPECT_EQ(late.error(), "прервано: Korvane завершает работу");
    }
    EXPECT_EQ(logins(), before);
}

// The system resolver cannot be interrupted and waits out its own time-outs (several seconds with glibc's
// defaults): a quit during a lookup that never answers ends the read at once, and the lookup is left to finish.
TEST(ImapScripted, AStopEndsTheReadDuringAnAddressLookupThatNeverAnswers) {
    struct Hanging {
        std::mutex m;
        std::condition_variable cv;
        bool asked = false;
        bool released = false;
    };
    auto hanging = std::make_shared<Hanging>();
    MailOptions options;
    options.limits.lookup = [hanging](const char*, const char* service, const addrinfo* hints, addrinfo** found) {
        std::unique_lock l(hanging->m);
        hanging->asked = true;
        hanging->cv.notify_all();
        hanging->cv.wait(l, [&] { return hanging->released; });
        return ::getaddrinfo("127.0.0.1", service, hints, found);
    };
    auto release = [hanging] {
        std::lock_guard l(hanging->m);
        hanging->released = true;
        hanging->cv.notify_all();
    };
    StopFlag stop = make_stop_flag();
    auto read = std::async(std::launch::async, [&] {
        StopScope scope(stop);
        return fetch_unread_mail(box(1, "mail.example.org"), "pw", options);
    });
    {
        std::unique_lock l(hanging->m);
        ASSERT_TRUE(hanging->cv.wait_for(l, std::chrono::seconds(30), [&] { return hanging->asked; }));
    }
    const auto raised = std::chrono::steady_clock::now();
    stop->store(true);
    const bool ended = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - raised;
    release();  // only now: the read must not have needed it
    ASSERT_TRUE(ended);
    // A bound far above the moment it takes, and far below the resolver's own time-outs.
    EXPECT_LT(took, std::chrono::seconds(3));
    auto letters = read.get();
    ASSERT_FALSE(letters);
    EXPECT_EQ(letters.error(), "прервано: Korvane завершает работу");
}

namespace {

// A server that sends one byte of its greeting after another, never a whole line, until the client leaves.
class DrippingServer {
public:
    explicit DrippingServer(std::chrono::milliseconds every) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, every] {
            int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) return;
            // Bounded, so a client that never leaves cannot hold the test for ever either.
            for (int i = 0; i < 2000 && !stop_; ++i) {
                if (::send(c, "*", 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(every);
            }
            ::close(c);
        });
    }
    ~DrippingServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The server's bytes from memory, a few at a time.
class PiecesStream final : public imap::Stream {
public:
    PiecesStream(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
    imap::Result<std::size_t> read(char* out, std::size_t size) override {
        std::size_t n = std::min({size, piece_, bytes_.size() - at_});
        std::copy_n(bytes_.data() + at_, n, out);
        at_ += n;
        return n;
    }
    imap::Result<void> write(std::string_view) override { return {}; }
    imap::Result<void> start_tls() override { return {}; }

private:
    std::string bytes_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

}  // namespace

// Each byte comes well within the read limit, so only the deadline of the whole exchange ends the call, and it
// says so.
TEST(ImapScripted, ADrippingServerEndsAtTheDeadlineOfTheExchange) {
    DrippingServer server(std::chrono::milliseconds(20));
    auto letters = fetch_unread_mail(box(server.port()), "pw",
                                     {.limits = {.io = std::chrono::seconds(30), .exchange = std::chrono::milliseconds(300)}});
    ASSERT_FALSE(letters);
    EXPECT_EQ(letters.error(), "обмен с почтовым сервером не уложился в 300 мс");
    EXPECT_EQ(imap::over_deadline(std::chrono::minutes(2)), "обмен с почтовым сервером не уложился в 2 мин");
    EXPECT_EQ(imap::over_deadline(std::chrono::seconds(90)), "обмен с почтовым сервером не уложился в 90 с");
    EXPECT_EQ(imap::Limits{}.exchange, std::chrono::minutes(2));
}

// A greeting line of 4 MB in pieces of 16 bytes is searched for its end once, not once per piece (which took
// minutes).
TEST(ImapScripted, ALongLineInSmallPiecesIsReadInLinearTime) {
    PiecesStream stream("* OK " + std::string(4u << 20, 'x') + "\r\n", 16);
    const double before = thread_seconds();
    auto fetched = imap::read_unseen(stream, imap::TlsMode::Implicit, {"user", "pw", "INBOX"});
    EXPECT_LT(thread_seconds() - before, 3.0);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "почта не пустила: Connection Lost");
}

TEST(ImapScripted, UntrustedOrWrongNameCertificatesFailBeforeLogin) {
    struct Case {
        const char* name;
        TestCertificates certs;
        bool implicit;
        std::string shown;  // the fixed head stays, OpenSSL's reason reads Russian
    };
    const std::string refused = "IO error: сертификат сервера не прошёл проверку — ";
    const std::vector<Case> cases = {
        {"self-signed, STARTTLS", TestCertificates::self_signed(), false, refused + "сертификат самоподписанный"},
        {"self-signed, at once", TestCertificates::self_signed(), true, refused + "сертификат самоподписанный"},
        {"another authority", TestCertificates::make(), false, refused + "издатель сертификата неизвестен"},
        {"another name", authority().issue({{"mail.example.org"}, {}}), false, refused + "сертификат выдан другому адресу"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedImapPeer peer({.implicit_tls = c.implicit, .certs = c.certs}, ScriptedImapPeer::mailbox({letter(1)}));
        MailOptions options;
        if (c.implicit) options.tls = imap::TlsMode::Implicit;
        auto letters = fetch_unread_mail(box(peer.port()), "pw", options);
        ASSERT_FALSE(letters);
        EXPECT_EQ(letters.error(), c.shown);
        EXPECT_FALSE(any_starts(peer.lines(), "LOGIN"));
    }
}

// The mailbox field keeps a host exactly when the reader can then read from it: a name the TLS layer refuses
// ("imap-.example.ru" was saved, and every read failed) is refused when it is typed, and each name kept reads the
// letters of a server whose certificate names it.
TEST(ImapScripted, AHostIsSavedExactlyWhenTheReaderTakesIt) {
    const std::vector<std::string> names = {
        "imap.example.ru", "imap-.example.ru", "-imap.example.ru", "imap.example.r-", "imap.-.ru",
        "im-ap.example.ru", "mail_box.example.org", "xn--80a1acny.xn--p1ai", "IMAP.Example.RU", "localhost",
    };
    MailOptions options;
    // Every name reaches the server on loopback.
    options.limits.lookup = [](const char*, const char* service, const addrinfo* hints, addrinfo** found) {
        return ::getaddrinfo("127.0.0.1", service, hints, found);
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        ScriptedImapPeer peer({.certs = authority().issue({{name}, {}})}, ScriptedImapPeer::mailbox({letter(1)}));
        auto saved = parse_mail_host(fmt::format("{}:{}", name, peer.port()));
        auto letters = fetch_unread_mail(box(peer.port(), name), "pw", options);
        EXPECT_EQ(saved.has_value(), letters.has_value()) << (letters ? saved.error() : letters.error());
        if (!letters) {
            EXPECT_EQ(letters.error(), fmt::format("IO error: Invalid domain name (invalid hyphen): {}", name));
            EXPECT_FALSE(any_starts(peer.lines(), "LOGIN"));
        }
    }
}

TEST(ImapScripted, ConnectionFailuresReadRussian) {
    auto port = kv::testing::free_port();
    auto refused = fetch_unread_mail(box(port), "pw");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "соединение отклонено");
    auto unknown = fetch_unread_mail(box(port, "no-such-host.invalid"), "pw");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "адрес не найден");
}

// ------------------------------------------------------------------------------------------------------------
// Debian's dovecot.

std::optional<DovecotPeer> dovecot(DovecotPeer::Options options = {}) {
    options.certs = authority().issue({{"localhost"}, {"127.0.0.1"}});
    return DovecotPeer::start(std::move(options));
}

bool none_seen(const DovecotPeer& server) {
    auto files = server.letter_files();
    return std::none_of(files.begin(), files.end(), [](const std::string& f) {
        auto info = f.find(":2,");
        return info != std::string::npos && f.find('S', info) != std::string::npos;
    });
}

TEST(ImapDovecot, StartTlsReadsTheTwentyFiveNewestAndLeavesThemUnseen) {
    const std::string password = R"(pa"ss\wo rd)";
    auto server = dovecot({.password = password});
    if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
    for (int i = 1; i <= 30; ++i) server->add_letter(letter(i));
    Mailbox m{"localhost", server->imap_port(), "reader", "INBOX"};
    auto letters = fetch_unread_mail(m, password);
    ASSERT_TRUE(letters) << letters.error() << "\n" << server->log();
    ASSERT_EQ(letters->size(), 25u);
    // Dovecot answers oldest first; the letters come newest first.
    std::vector<std::string> subjects;
    for (const auto& l : *letters) subjects.push_back(l.subject);
    std::vector<std::string> newest;
    for (int i = 30; i >= 6; --i) newest.push_back("letter " + std::to_string(i));
    EXPECT_EQ(subjects, newest);
    EXPECT_EQ(letters->front().snippet.substr(0, 8), "Text of ");
    EXPECT_TRUE(none_seen(*server));
    // A second read finds them all again.
    auto again = fetch_unread_mail(m, password);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->size(), 25u);
    EXPECT_TRUE(none_seen(*server));
}

// Letters nobody sends but a hostile or broken mailer: a header past 1 MiB (14 000 padding lines), headers of
// 700 KB, and letters of 9 000 empty parts (each structure about 1 MB of the answer), in every mix among the 25
// newest. Only the fields shown are fetched, and a letter past its own bound costs no more than that bound: each
// letter is read, the ordinary one beside them whole.
TEST(ImapDovecot, NoNumberOfHugeHeadersOrWideLettersBlanksTheMailbox) {
    auto head = [](int n, const std::string& pad, const std::string& type) {
        return fmt::format("From: Sender {} <s@example.ru>\r\n{}Subject: letter {}\r\nMIME-Version: 1.0\r\nContent-Type: {}\r\n\r\n",
                           n, pad, n, type);
    };
    auto padding = [](std::size_t lines, std::size_t width) {
        std::string out;
        out.reserve(lines * (width + 10));
        for (std::size_t i = 0; i < lines; ++i) out += "X-Pad: " + std::string(width, 'p') + "\r\n";
        return out;
    };
    auto wide = [&](int n) {
        std::string body = fmt::format("--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nText of {}\r\n", n);
        for (int i = 0; i < 9000; ++i) body += "--b\r\n\r\n";
        return head(n, "", "multipart/mixed; boundary=b") + body + "--b--\r\n";
    };
    auto plain = [&](int n, const std::string& pad) {
        return head(n, pad, "text/plain; charset=utf-8") + fmt::format("Text of {}\r\n", n);
    };
    const std::string megabyte = padding(14000, 80), large = padding(9000, 70);
    struct Mix {
        const char* name;
        std::function<std::string(int)> letter;  // the letter numbered n (1 is the ordinary one)
    };
    const Mix mixes[] = {
        {"a header past 1 MiB", [&](int n) { return n == 2 ? plain(n, megabyte) : plain(n, ""); }},
        {"24 headers of 700 KB", [&](int n) { return plain(n, n == 1 ? "" : large); }},
        {"17 letters of 9 000 parts", [&](int n) { return n >= 2 && n <= 18 ? wide(n) : plain(n, ""); }},
        {"all of them at once",
         [&](int n) { return n == 1 ? plain(n, "") : n == 2 ? plain(n, megabyte) : n % 2 ? wide(n) : plain(n, large); }},
    };
    for (const Mix& mix : mixes) {
        SCOPED_TRACE(mix.name);
        auto server = dovecot();
        if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
        for (int n = 1; n <= 25; ++n) server->add_letter(mix.letter(n));
        auto got = fetch_unread_mail({"127.0.0.1", server->imap_port(), "reader", "INBOX"}, "secret");
        ASSERT_TRUE(got) << got.error() << "\n" << server->log();
        ASSERT_EQ(got->size(), 25u);
        for (int n = 25; n >= 1; --n) {
            const Letter& l = (*got)[25 - n];
            EXPECT_EQ(l.from, fmt::format("Sender {} <s@example.ru>", n));
            EXPECT_EQ(l.subject, fmt::format("letter {}", n));
            EXPECT_EQ(l.snippet, fmt::format("Text of {}", n));
        }
    }
}

// Newsletters and lists as they arrive: an HTML-only letter whose <style> fills more than the bytes first fetched
// of a part (20 KB of CSS in quoted-printable, 14 KB in base64) shows the text after its head; a list's HTML letter
// with its plain footer after it (multipart/mixed) shows the letter, not the footer.
TEST(ImapDovecot, ALongStyleLeavesTheTextAndAListsFooterIsNoSnippet) {
    auto server = dovecot();
    if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
    std::string css;
    while (css.size() < 20000) css += ".c" + std::to_string(css.size()) + " { margin: 0; font-family: \"Arial\", sans-serif; }\r\n";
    auto html = [](const std::string& style) {
        return "<html><head><style>" + style + "</style></head><body><p>Скидки недели для вас</p></body></html>\r\n";
    };
    auto qp = [](const std::string& text) {
        // Every byte above ASCII escaped, lines broken softly before 76 columns.
        std::string out, line;
        for (unsigned char c : text) {
            std::string piece = c >= 0x80 || c == '=' ? fmt::format("={:02X}", c) : std::string(1, static_cast<char>(c));
            if (c == '\r' || c == '\n') {
                out += line + piece;
                line.clear();
                continue;
            }
            if (line.size() + piece.size() > 72) {
                out += line + "=\r\n";
                line.clear();
            }
            line += piece;
        }
        return out + line;
    };
    auto base64 = [](const std::string& text) {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t at = 0; at < text.size(); at += 3) {
            std::uint32_t v = static_cast<unsigned char>(text[at]) << 16;
            if (at + 1 < text.size()) v |= static_cast<unsigned char>(text[at + 1]) << 8;
            if (at + 2 < text.size()) v |= static_cast<unsigned char>(text[at + 2]);
            out += kAlphabet[v >> 18];
            out += kAlphabet[(v >> 12) & 63];
            out += at + 1 < text.size() ? kAlphabet[(v >> 6) & 63] : '=';
            out += at + 2 < text.size() ? kAlphabet[v & 63] : '=';
            if (out.size() % 78 == 76) out += "\r\n";
        }
        return out + "\r\n";
    };
    auto head = [](int n, const std::string& type) {
        return fmt::format("From: news@example.ru\r\nSubject: letter {}\r\nMIME-Version: 1.0\r\nContent-Type: {}\r\n", n, type);
    };
    server->add_letter(head(1, "text/html; charset=utf-8") + "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp(html(css)));
    server->add_letter(head(2, "text/html; charset=utf-8") + "Content-Transfer-Encoding: base64\r\n\r\n" +
                       base64(html(css.substr(0, 14000))));
    server->add_letter(head(3, "multipart/mixed; boundary=\"=====\"") +
                       "\r\n--=====\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                       "<p>Собрание жильцов в четверг</p>\r\n--=====\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: 7bit\r\n\r\n_______________________________________________\r\n"
                       "house mailing list\r\nhouse@lists.example.ru\r\n--=====--\r\n");
    auto got = fetch_unread_mail({"127.0.0.1", server->imap_port(), "reader", "INBOX"}, "secret");
    ASSERT_TRUE(got) << got.error() << "\n" << server->log();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].snippet, "Собрание жильцов в четверг");
    EXPECT_EQ((*got)[1].snippet, "Скидки недели для вас");
    EXPECT_EQ((*got)[2].snippet, "Скидки недели для вас");
}

// A full mailbox: the count is the mailbox's, beside the newest 25 read.
TEST(ImapDovecot, TheUnreadCountIsTheMailboxsNotTheLettersRead) {
    auto server = dovecot();
    if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
    for (int i = 1; i <= 31; ++i) server->add_letter(letter(i));
    auto mail = read_unread_mail({"127.0.0.1", server->imap_port(), "reader", "INBOX"}, "secret");
    ASSERT_TRUE(mail) << mail.error() << "\n" << server->log();
    EXPECT_EQ(mail->unread, 31u);
    ASSERT_EQ(mail->letters.size(), 25u);
    EXPECT_EQ(mail->letters.front().subject, "letter 31");
    EXPECT_EQ(unread_count_text(mail->unread, mail->letters.size()), "Непрочитанных писем: 31, показаны 25 самых новых");
    EXPECT_EQ(unread_count_text(3, 3), "Непрочитанных писем: 3");
    EXPECT_EQ(unread_count_text(0, 0), "Непрочитанных писем: 0");
}

// Dovecot's own description of a letter of 9 000 empty parts and of twenty mailing-list digests of a hundred letters
// each, among the 25 newest: every letter is read.
TEST(ImapDovecot, AWideLetterAndDigestsLeaveEveryLetterRead) {
    auto server = dovecot();
    if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
    auto head = [](int n, std::string type) {
        return fmt::format("From: list@example.ru\r\nSubject: letter {}\r\nMIME-Version: 1.0\r\nContent-Type: {}\r\n\r\n", n, type);
    };
    for (int n = 1; n <= 25; ++n) {
        const std::string text = fmt::format("Text of {}\r\n", n);
        if (n <= 4) {
            server->add_letter(head(n, "text/plain; charset=utf-8") + text);
        } else if (n == 5) {
            std::string body = "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text;
            for (int i = 0; i < 9000; ++i) body += "--b\r\n\r\n";
            server->add_letter(head(n, "multipart/mixed; boundary=b") + body + "--b--\r\n");
        } else {
            std::string digest;
            for (int i = 0; i < 100; ++i)
                digest += fmt::format("--d\r\n\r\nFrom: Иван Петров <ivan@example.ru>\r\nTo: list@example.ru\r\nSubject: message "
                                      "{}\r\nDate: Mon, 1 Dec 2025 10:00:00 +0300\r\nMessage-ID: <{}.{}@example.ru>\r\n\r\nBody {}\r\n",
                                      i, n, i, i);
            server->add_letter(head(n, "multipart/mixed; boundary=m") + "--m\r\nContent-Type: text/plain\r\n\r\n" + text +
                               "--m\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n" + digest + "--d--\r\n--m--\r\n");
        }
    }
    auto got = fetch_unread_mail({"127.0.0.1", server->imap_port(), "reader", "INBOX"}, "secret");
    ASSERT_TRUE(got) << got.error() << "\n" << server->log();
    ASSERT_EQ(got->size(), 25u);
    for (int n = 25; n >= 1; --n) {
        EXPECT_EQ((*got)[25 - n].subject, fmt::format("letter {}", n));
        EXPECT_EQ((*got)[25 - n].snippet, fmt::format("Text of {}", n));
    }
}

// The folder as typed is sent in IMAP's modified UTF-7.
TEST(ImapScripted, TheFolderIsSentInModifiedUtf7) {
    const std::pair<std::string, std::string> rows[] = {
        {"INBOX", "INBOX"},
        {"Входящие", "&BBIERQQ+BDQETwRJBDgENQ-"},
        {"Отчёты/2025", "&BB4EQgRHBFEEQgRL-/2025"},
        {"A&B ~", "A&-B ~"},
        {"日本語", "&ZeVnLIqe-"},
        {"😀", "&2D3eAA-"},
    };
    for (const auto& [typed, sent] : rows) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(imap::mailbox_name(typed), sent);
    }
    ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})}, ScriptedImapPeer::mailbox({letter(1)}));
    Mailbox m = box(peer.port());
    m.folder = "Входящие";
    ASSERT_TRUE(fetch_unread_mail(m, "pw"));
    EXPECT_TRUE(any_starts(peer.lines(), "SELECT \"&BBIERQQ+BDQETwRJBDgENQ-\"")) << ::testing::PrintToString(peer.lines());
}

TEST(ImapDovecot, TlsAtOnceWithOneLetterAndWithNone) {
    auto server = dovecot();
    if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
    Mailbox m{"127.0.0.1", server->imaps_port(), "reader", "INBOX"};
    auto empty = fetch_unread_mail(m, "secret", {.tls = imap::TlsMode::Implicit});
    ASSERT_TRUE(empty) << empty.error() << "\n" << server->log();
    EXPECT_TRUE(empty->empty());
    server->add_letter("From: =?UTF-8?B?0JDQvdC90LA=?= <anna@example.org>\r\nSubject: =?UTF-8?Q?=D0=9E=D1=82=D1=87=D1=91=D1=82?=\r\n"
                       "\r\nСм. ниже\r\n\r\n> old\r\n");
    auto one = fetch_unread_mail(m, "secret", {.tls = imap::TlsMode::Implicit});
    ASSERT_TRUE(one) << one.error();
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0], (Letter{"Анна <anna@example.org>", "Отчёт", "", "См. ниже"}));
    EXPECT_TRUE(none_seen(*server));
}

TEST(ImapDovecot, RefusalsGiveTheirTextsWithoutThePassword) {
    auto server = dovecot();
    if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
    Mailbox m{"127.0.0.1", server->imap_port(), "reader", "INBOX"};
    auto wrong = fetch_unread_mail(m, "not-the-secret");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with("почта не пустила: No Response: ")) << wrong.error();
    EXPECT_EQ(wrong.error().find("not-the-secret"), std::string::npos);

    m.folder = "Nope";
    auto missing = fetch_unread_mail(m, "secret");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("No Response: ")) << missing.error();
}

TEST(ImapDovecot, ServerWithoutStartTlsIsLeftBeforeLogin) {
    auto server = dovecot({.ssl = false});
    if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
    auto letters = fetch_unread_mail({"127.0.0.1", server->imap_port(), "reader", "INBOX"}, "secret");
    ASSERT_FALSE(letters);
    EXPECT_EQ(letters.error(), "StartTls is not available on the server");
}

// Letters whose text starts past the first 2048 bytes, and the forms the earlier reader got wrong, through
// dovecot: each shows its first text line.
TEST(ImapDovecot, TextPartsReadByTheirSectionsWhereverTheyStart) {
    auto server = dovecot();
    if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
    std::string css;
    while (css.size() < 4096) css += ".MsoNormal { margin: 0cm; font-size: 11.0pt; font-family: Calibri; }\r\n";
    const std::string shop =
        "From: =?utf-8?B?0JzQsNCz0LDQt9C40L0=?= <shop@example.ru>\r\nSubject: =?utf-8?B?0JfQsNC60LDQtyDihJY0ODIxMw==?=\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        "<html><head><title>Заказ</title><style>" + css + "</style></head><body><table><tr><td>"
        "<p>Здравствуйте, Мария! Ваш заказ &#8470;48213 передан в службу доставки&hellip;</p></td></tr></table>"
        "</body></html>\r\n";
    std::string pdf;
    for (int i = 0; i < 80; ++i) pdf += "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFIvRmlsdGVyIC9GbGF0ZURlY29kZT4+\r\n";
    const std::string scan =
        "From: scanner@example.ru\r\nSubject: Scan\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"s1\"\r\n\r\n--s1\r\nContent-Type: application/pdf; name=scan.pdf\r\n"
        "Content-Disposition: attachment; filename=scan.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" + pdf +
        "--s1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "0J7RgtGB0LrQsNC90LjRgNC+0LLQsNC90L4g0L3QsCDQnNCk0KMgMy3Qs9C+INGN0YLQsNC20LAu\r\n--s1--\r\n";
    const std::string outlook =
        "From: \"=?windows-1251?B?yOLg7SDP5fLw7uI=?=\" <ivan@example.ru>\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/html\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\"></head>"
        "<body><p class=MsoNormal>\xC4\xEE\xE1\xF0\xFB\xE9 \xE4\xE5\xED\xFC!<o:p></o:p></p></body></html>\r\n";
    const std::string unpadded =
        "From: =?utf-8?B?\?= <robot@example.ru>\r\nSubject: time\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n0JLRgdGC0YDQtdGH0LAg0LIgMTI6MDAh\r\n";
    const std::string flowed =
        "From: a@example.ru\r\nSubject: hi\r\nContent-Type: text/plain; charset=utf-8; format=flowed; delsp=yes\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=20\r\n"
        "=D1=82=D1=81=D1=82=D0=B2=D1=83=D1=8E, =  \r\n=D0=BA=D0=BE=D0=BB=D0=BB=D0=B5=D0=B3=D0=B8!\r\n";
    for (const auto* l : {&shop, &scan, &outlook, &unpadded, &flowed}) server->add_letter(*l);
    ASSERT_GT(scan.find("Content-Type: text/plain"), 2048u);
    ASSERT_GT(shop.find("Здравствуйте"), 4096u);
    auto letters = fetch_unread_mail({"127.0.0.1", server->imap_port(), "reader", "INBOX"}, "secret");
    ASSERT_TRUE(letters) << letters.error() << "\n" << server->log();
    ASSERT_EQ(letters->size(), 5u);
    EXPECT_EQ((*letters)[4], (Letter{"Магазин <shop@example.ru>", "Заказ №48213", "",
                                     "Здравствуйте, Мария! Ваш заказ №48213 передан в службу доставки…"}));
    EXPECT_EQ((*letters)[3].snippet, "Отсканировано на МФУ 3-го этажа.");
    EXPECT_EQ((*letters)[2].from, "Иван Петров <ivan@example.ru>");
    EXPECT_EQ((*letters)[2].snippet, "Добрый день!");
    EXPECT_EQ((*letters)[1].from, "robot@example.ru");
    EXPECT_EQ((*letters)[1].snippet, "Встреча в 12:00!");
    EXPECT_EQ((*letters)[0].snippet, "Приветствую, коллеги!");
    EXPECT_TRUE(none_seen(*server));
}

}  // namespace

namespace {

// Letters as their senders wrote them (fixtures/senders): in windows-1255 and windows-1258 to their last letter,
// without MIME-Version, with an RFC 2231 charset, with a <meta> behind a long <style>, Apple Mail's empty first
// part before a picture, and letters that are only a forwarded one.
struct SenderLetter {
    const char* file;
    Letter letter;
};

const SenderLetter kSenders[] = {
    {"01-outlook-hebrew-windows-1255.eml",
     {"דנה כהן <dana@example.co.il>", "הפגישה", "Tue, 2 Dec 2025 09:15:00 +0200", "שלום, הפגישה נדחתה"}},
    {"02-webmail-vietnamese-windows-1258.eml",
     {"Nguyến Văn An <an@example.vn>", "Xin chào", "Tue, 2 Dec 2025 10:00:00 +0700", "Xin chào"}},
    {"03-cron-koi8r-no-mime-version.eml",
     {"Cron Daemon <root@backup.example.ru>", "Cron <root@backup> /usr/local/bin/backup.sh",
      "Tue, 2 Dec 2025 03:00:01 +0300", "Резервная копия базы создана: 2,4 ГБ за 12 мин."}},
    {"04-php-mail-multipart-no-mime-version.eml",
     {"shop@example.ru", "Ваш заказ", "Tue, 2 Dec 2025 11:20:00 +0300", "Заказ №4821 собран и передан курьеру."}},
    {"05-rfc2231-charset.eml",
     {"Отдел кадров <hr@example.ru>", "Текст", "Tue, 2 Dec 2025 12:00:00 +0300",
      "Текст в windows-1251, названной по RFC 2231."}},
    {"06-html-meta-after-style.eml",
     {"news@example.ru", "Новости", "Tue, 2 Dec 2025 13:00:00 +0300",
      "Новости недели: склад на Лесной откроется в понедельник."}},
    {"07-apple-mail-empty-first-part.eml",
     {"Оля <olya@icloud.example>", "Фото склада", "Tue, 2 Dec 2025 14:00:00 +0300",
      "Вот фото склада после ремонта. Отправлено с iPhone"}},
    {"08-forwarded-whole-body.eml",
     {"maria@example.ru", "Fwd: Договор", "Tue, 2 Dec 2025 15:00:00 +0300", "Договор подписан, оригинал отправлю почтой."}},
    {"09-forwarded-alone-in-mixed.eml",
     {"boss@example.ru", "FW: Договор", "Tue, 2 Dec 2025 16:00:00 +0300", "Договор подписан, оригинал отправлю почтой."}},
    {"10-thebat-raw-windows-1251-header.eml",
     {"Бухгалтерия <buh@example.ru>", "Счёт на оплату №45", "Wed, 3 Dec 2025 09:00:00 +0300", "Добрый день! Счёт во вложении."}},
    {"11-outlook-express-raw-koi8r-header.eml",
     {"Пётр Сидоров <petr@example.ru>", "Отчёт за ноябрь", "Wed, 3 Dec 2025 10:00:00 +0300", "Отчёт готов, цифры сходятся."}},
    {"12-utf7-registered-name.eml",
     {"robot@example.ru", "Пропуск готов", "Wed, 3 Dec 2025 11:00:00 +0300", "Пропуск на парковку готов, заберите на посту."}},
    {"13-scanner-x-uuencode.eml",
     {"scanner@example.ru", "Scan", "Wed, 3 Dec 2025 12:00:00 +0300", "Сканирование завершено: 12 страниц."}},
    {"14-opaque-plain-beside-html.eml",
     {"shop@example.ru", "Заказ", "Wed, 3 Dec 2025 13:00:00 +0300", "Заказ №4821 передан в доставку."}},
    {"15-text-and-9000-empty-parts.eml",
     {"generator@example.ru", "wide", "Wed, 3 Dec 2025 14:00:00 +0300", "Письмо из девяти тысяч частей."}},
    {"16-list-digest.eml",
     {"list-request@example.ru", "Дайджест, выпуск 12", "Wed, 3 Dec 2025 15:00:00 +0300", "Сегодня в выпуске: 100 сообщений."}},
    {"17-mailman-html-with-footer.eml",
     {"Правление ТСЖ <pravlenie@example.ru>", "Собрание жильцов", "Thu, 4 Dec 2025 09:00:00 +0300",
      "Собрание жильцов в четверг в 19:00 во дворе."}},
    {"18-newsletter-long-style.eml",
     {"shop@example.ru", "Скидки", "Thu, 4 Dec 2025 10:00:00 +0300", "Скидки недели: всё для сада до воскресенья."}},
    {"19-raw-koi8r-words-valid-as-utf8.eml",
     {"Пётр Сидоров <petr@example.ru>", "Отправьте её до пятницы", "Thu, 4 Dec 2025 11:00:00 +0300", "Отчёт жду до пятницы."}},
    {"20-raw-cp866-words-valid-as-utf8.eml",
     {"Иван <ivan@example.ru>", "Там сам разберёшься", "Thu, 4 Dec 2025 12:00:00 +0300", "Инструкция в папке."}},
    {"21-raw-utf8-subject-cut.eml",
     {"robot@example.ru", "Отчёт о работе за ма\uFFFD", "Thu, 4 Dec 2025 13:00:00 +0300", "Отчёт во вложении."}},
};

std::filesystem::path senders() { return std::filesystem::path(KV_JOBS_FIXTURES) / "senders"; }

// The letters as fetch_unread_mail gives them (newest first) against the table in file order.
void expect_senders(const std::vector<Letter>& letters, std::string_view where) {
    ASSERT_EQ(letters.size(), std::size(kSenders)) << where;
    for (std::size_t i = 0; i < std::size(kSenders); ++i) {
        SCOPED_TRACE(fmt::format("{}: {}", where, kSenders[i].file));
        EXPECT_EQ(letters[std::size(kSenders) - 1 - i], kSenders[i].letter);
    }
}

TEST(MailSenders, LettersReadAsTheirSendersMeantThem) {
    // From the bytes alone, as a letter whose structure cannot be read is read (all of them: Apple Mail's text
    // stands past the first 2048 bytes, behind the picture).
    for (const auto& s : kSenders) {
        SCOPED_TRACE(s.file);
        auto letter = kv::testing::slurp(senders() / s.file);
        auto split = letter.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        Letter got = make_letter(letter.substr(0, split + 4), letter.substr(split + 4));
        EXPECT_EQ(got, s.letter) << got.from << " | " << got.subject << " | " << got.snippet;
    }
    // Through the structures and sections Debian's servers wrote for them, recorded (tests/peers/imap).
    for (const char* server : {"dovecot", "courier"}) {
        const auto recording = std::filesystem::path(KV_JOBS_TESTS_DIR) / "../peers/imap" / (std::string(server) + ".json");
        auto files = ScriptedImapPeer::recorded_files(recording);
        ASSERT_EQ(files.size(), std::size(kSenders));
        for (std::size_t i = 0; i < files.size(); ++i) ASSERT_EQ(files[i], kSenders[i].file);
        ScriptedImapPeer peer({.certs = authority().issue({{}, {"127.0.0.1"}})}, ScriptedImapPeer::recorded(recording));
        auto letters = fetch_unread_mail(box(peer.port()), "pw");
        ASSERT_TRUE(letters) << letters.error();
        expect_senders(*letters, server);
        if (std::string_view(server) == "dovecot") {
            // The short part before the picture is fetched with the parts shown after it, in the same command.
            auto lines = peer.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.ends_with("FETCH 7 (BODY.PEEK[1]<0.16384> BODY.PEEK[3]<0.16384>)");
            })) << ::testing::PrintToString(lines);
        }
    }
    // Through the real dovecot.
    auto server = dovecot();
    if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
    for (const auto& s : kSenders) server->add_letter(kv::testing::slurp(senders() / s.file));
    auto letters = fetch_unread_mail({"127.0.0.1", server->imap_port(), "reader", "INBOX"}, "secret");
    ASSERT_TRUE(letters) << letters.error() << "\n" << server->log();
    expect_senders(*letters, "dovecot itself");
}

}  // namespace
