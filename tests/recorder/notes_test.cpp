#include "recorder/notes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;
using kv::testing::TempDir;
namespace fs = std::filesystem;

namespace {

struct Folder {
    TempDir dir;
    fs::path meetings = dir / "meetings";
    fs::path meeting = meetings / "2026-01-01_10-00-00";
    Folder() {
        fs::create_directories(meeting);
        fs::create_directories(dir / "meetings-old");
        kv::testing::spit(meeting / "summary.md", "# Итоги\nвсё решили\n");
        kv::testing::spit(dir / "outside.md", "чужое");
        kv::testing::spit(dir / "meetings-old" / "summary.md", "старое");
    }
};

std::string error_of(const std::expected<std::string, std::string>& r) { return r ? "(read: " + *r + ")" : r.error(); }

}  // namespace

TEST(ReadNote, JudgedByTheResolvedLocation) {
    Folder f;
    fs::create_symlink(f.dir / "outside.md", f.meeting / "out-link.md");
    fs::create_symlink(f.meeting / "summary.md", f.meeting / "in-link.md");
    kv::testing::spit(f.meeting / "bad.md", "a\xFF");
    ASSERT_EQ(::mkfifo((f.meeting / "pipe").c_str(), 0600), 0);
    struct Row {
        fs::path path;
        std::string expected;  // the text, or the start of the error
        bool ok;
    };
    const std::string outside = "файл лежит вне папки записей";
    const std::vector<Row> rows = {
        {f.meeting / "summary.md", "# Итоги\nвсё решили\n", true},
        {f.meeting / ".." / f.meeting.filename() / "summary.md", "# Итоги\nвсё решили\n", true},
        {f.meeting / "in-link.md", "# Итоги\nвсё решили\n", true},
        {f.meeting / ".." / ".." / "outside.md", outside, false},
        {f.meeting / "out-link.md", outside, false},
        {f.dir / "meetings-old" / "summary.md", outside, false},  // shares the folder's name as a prefix
        {f.meeting, "файл не прочитался: это папка, а не файл", false},
        {f.meetings, "файл не прочитался: это папка, а не файл", false},
        {f.dir / "nothing.md", "файл не открылся: файла нет", false},  // before the location test
        {f.meeting / "bad.md", "файл не прочитался: это не текст в UTF-8", false},
        {f.meeting / "pipe", "файл не прочитался: это не обычный файл", false},  // and no wait for a writer
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path.string());
        auto r = notes::read_note(row.path, f.meetings);
        if (row.ok) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, row.expected);
        } else {
            EXPECT_TRUE(error_of(r).starts_with(row.expected)) << error_of(r);
        }
    }
    auto gone = notes::read_note(f.meeting / "summary.md", f.dir / "no-folder");
    EXPECT_TRUE(error_of(gone).starts_with("папка записей не открылась: файла нет")) << error_of(gone);
}

TEST(ReadNote, SizeLimitCountsTheBytesRead) {
    Folder f;
    std::string exact(notes::kNoteLimit, 'a');
    kv::testing::spit(f.meeting / "exact.json", exact);
    kv::testing::spit(f.meeting / "over.json", exact + "b");
    auto r = notes::read_note(f.meeting / "exact.json", f.meetings);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), notes::kNoteLimit);
    EXPECT_EQ(error_of(notes::read_note(f.meeting / "over.json", f.meetings)),
              "файл слишком велик, чтобы показывать его целиком");
}

TEST(TelegramPieces, CountsCharactersNotBytes) {
    EXPECT_TRUE(notes::split_pieces("").empty());
    auto pieces = notes::split_pieces("абвгд", 2);
    EXPECT_EQ(pieces, (std::vector<std::string>{"аб", "вг", "д"}));
    EXPECT_EQ(notes::token_segment("123456:AA-bb_cc"), "123456:AA-bb_cc");
    EXPECT_EQ(notes::token_segment("1/../x?y#z %"), "1%2F%2E%2E%2Fx%3Fy%23z%20%25");
}

TEST(SendToTelegram, PiecesInOrderAsPlainText) {
    FakeHttpServer server;
    server.set_default({200, {{"content-type", "application/json"}}, R"({"ok":true})"});
    std::string text;
    for (int i = 0; i < 7001; ++i) text += (i % 2 ? "я" : "*");  // two bytes and one byte a character
    text.replace(0, 1, "<");
    notes::Telegram to{server.url(""), "123:abc", "-1001"};
    ASSERT_TRUE(notes::send_to_telegram(text, to));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    std::string joined;
    std::vector<std::size_t> sizes;
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/bot123:abc/sendMessage");
        EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
        EXPECT_FALSE(r.header("user-agent")) << *r.header("user-agent");
        auto body = json::Json::parse(r.body);
        ASSERT_EQ(body.size(), 2u) << r.body;  // no parse mode: the marks show as they are
        EXPECT_EQ(body.begin().key(), "chat_id");
        EXPECT_EQ(body["chat_id"], "-1001");
        std::string piece = body["text"];
        sizes.push_back(text::char_count(piece));
        joined += piece;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3500, 3500, 1}));
    EXPECT_EQ(joined, text);

    // Nothing to send: no request at all.
    ASSERT_TRUE(notes::send_to_telegram("", to));
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(SendToTelegram, FailuresAndTheTokenNeverShown) {
    const std::string token = "777:secret/../getMe?x=1";
    FakeHttpServer server;
    server.enqueue({403, {}, R"({"ok":false,"description":"Forbidden: bot was blocked by the user"})"});
    std::string two(3501, 'x');
    auto refused = notes::send_to_telegram(two, {server.url(""), token, "5"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              R"(телеграм ответил 403 (доступ запрещён): {"ok":false,"description":"Forbidden: bot was blocked by the user"})");
    ASSERT_EQ(server.requests().size(), 1u);  // the first failure ends the send
    EXPECT_EQ(server.requests()[0].target, "/bot777:secret%2F%2E%2E%2FgetMe%3Fx%3D1/sendMessage");

    // A port nobody listens on.
    std::string closed;
    {
        FakeHttpServer gone;
        closed = gone.url("");
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto down = notes::send_to_telegram("привет", {closed, token, "5"});
    std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().starts_with("телеграм недоступен: ")) << down.error();
    for (const std::string& s : {down.error(), printed}) {
        EXPECT_EQ(s.find("777"), std::string::npos) << s;
        EXPECT_EQ(s.find("secret"), std::string::npos) << s;
    }

    // The time limit of one request.
    FakeHttpServer slow;
    slow.set_default({.hang = true});
    auto late = notes::send_to_telegram("x", {slow.url(""), token, "5", std::chrono::milliseconds(300)});
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().starts_with("телеграм недоступен: сервер не ответил вовремя")) << late.error();
}
