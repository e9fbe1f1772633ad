#include "telegram/bot_api.h"

#include <gtest/gtest.h>

#include "telegram/fake_bot_api.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::FakeBotApi;
using kv::testing::TempDir;
using kv::testing::UploadPart;

namespace {

const std::string kToken = "123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ";
const UploadPauses kNoPause{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

struct Bot {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    FakeBotApi api;
    EnvGuard url{"KORVANE_TELEGRAM_URL", api.base()};
    TelegramClient client = telegram_client(kToken);
};

}  // namespace

TEST(SendPhoto, UploadsTheChatThenThePictureAsAFile) {
    Bot b;
    std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF\r\n--x\xff\xd9", 16);
    ASSERT_TRUE(send_photo(b.client, "-100500", jpeg, kNoPause));
    auto calls = b.api.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request.method, "POST");
    EXPECT_EQ(calls[0].token, kToken);
    EXPECT_EQ(calls[0].method, "sendPhoto");
    EXPECT_EQ(calls[0].parts, (std::vector<UploadPart>{{"chat_id", std::nullopt, std::nullopt, "-100500"},
                                                       {"photo", "picture.jpg", "image/jpeg", jpeg}}));
}

TEST(SendPhoto, RefusalsRetriesAndTheirTexts) {
    struct Row {
        const char* name;
        std::vector<std::pair<int, std::string>> answers;
        std::size_t uploads;
        std::optional<std::string> error;
    };
    const Row rows[] = {
        {"a 4xx ends at once", {{400, R"({"ok":false,"description":"Bad Request: chat not found"})"}}, 1,
         "телеграм ответил 400 (неверный запрос): Bad Request: chat not found"},
        {"a 5xx is tried three times, the last text stays",
         {{502, "<html>bad gateway</html>"}, {502, "x"}, {503, R"({"ok":false,"description":"later"})"}}, 3,
         "телеграм ответил 503 (сервис недоступен): later"},
        {"without a description", {{502, ""}, {502, ""}, {502, ""}}, 3, "телеграм ответил 502 (плохой шлюз): без объяснения"},
        {"a failure, then success", {{500, ""}}, 2, std::nullopt},
        {"200 without ok is no success", {{200, R"({"ok":false})"}, {200, "{}"}, {200, "["}}, 3,
         "телеграм ответил 200 (успешно): без объяснения"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bot b;
        for (const auto& [status, body] : row.answers) b.api.answer(status, body);
        auto r = send_photo(b.client, "7", "jpeg", kNoPause);
        EXPECT_EQ(b.api.calls().size(), row.uploads);
        if (row.error) EXPECT_EQ(r, std::unexpected(*row.error));
        else EXPECT_TRUE(r) << r.error();
    }
}

TEST(SendPhoto, AnUnreachableServerNeverShowsTheToken) {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    EnvGuard url{"KORVANE_TELEGRAM_URL",
                 "http://127.0.0.1:" + std::to_string(kv::testing::free_port())};
    auto r = send_photo(telegram_client(kToken), "7", "jpeg", kNoPause);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find(kToken), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("123456"), std::string::npos) << r.error();
}

TEST(MaskBotToken, HidesEveryTokenAfterBot) {
    const std::pair<std::string, std::string> rows[] = {
        {"https://x/bot123456:AAbbCCddEEffGGhhIIjjKK/getUpdates", "https://x/bot<ключ скрыт>/getUpdates"},
        {"bot12345:abcdefghijklmnopqrst bot99999:short_not_twenty",
         "bot<ключ скрыт> bot99999:short_not_twenty"},
        {"bot1234:abcdefghijklmnopqrstuvwxyz", "bot1234:abcdefghijklmnopqrstuvwxyz"},
        {"botbot123456:AAAAAAAAAAAAAAAAAAAA_-zz!", "botbot<ключ скрыт>!"},
        {"Бот bot 123456:AAAAAAAAAAAAAAAAAAAAAA", "Бот bot 123456:AAAAAAAAAAAAAAAAAAAAAA"},
        {"", ""},
        {"ends in bot", "ends in bot"},
    };
    for (const auto& [in, out] : rows) {
        SCOPED_TRACE(in);
        EXPECT_EQ(mask_bot_token(in), out);
    }
}

TEST(SendMessage, SendsMaskedJsonWithButtonsAndTheCallbackAnswer) {
    Bot b;
    send_message(b.client, "-42", "ключ bot123456:AAbbCCddEEffGGhhIIjjKKll");
    send_message(b.client, "42", "выбор", button_markup({{"Да", "yes"}, {"Нет", "no"}}));
    answer_callback_query(b.client, "");
    auto calls = b.api.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "sendMessage");
    EXPECT_EQ(calls[0].request.method, "POST");
    EXPECT_EQ(calls[0].request.header("Content-Type"), "application/json");
    EXPECT_EQ(json::Json::parse(calls[0].request.body), (json::Json{{"chat_id", "-42"}, {"text", "ключ bot<ключ скрыт>"}}));
    EXPECT_EQ(json::Json::parse(calls[1].request.body),
              json::Json::parse(R"({"chat_id":"42","text":"выбор","reply_markup":{"inline_keyboard":[)"
                          R"([{"text":"Да","callback_data":"yes"}],[{"text":"Нет","callback_data":"no"}]]}})"));
    EXPECT_EQ(calls[2].method, "answerCallbackQuery");
    EXPECT_EQ(json::Json::parse(calls[2].request.body), (json::Json{{"callback_query_id", ""}}));
}

TEST(SendVideo, FallsBackToADocumentAndNamesBothFailures) {
    {
        Bot b;
        b.api.answer(400, R"({"ok":false,"description":"too big"})");
        ASSERT_TRUE(send_video_or_document(b.client, "5", "mp4", kNoPause));
        auto calls = b.api.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].method, "sendVideo");
        EXPECT_EQ(calls[0].parts.at(1), (UploadPart{"video", "footage.mp4", "video/mp4", "mp4"}));
        EXPECT_EQ(calls[1].method, "sendDocument");
        EXPECT_EQ(calls[1].parts.at(1), (UploadPart{"document", "footage.mp4", "video/mp4", "mp4"}));
    }
    Bot b;
    b.api.answer(400, R"({"ok":false,"description":"a"})");
    b.api.answer(403, R"({"ok":false,"description":"b"})");
    EXPECT_EQ(send_video_or_document(b.client, "5", "mp4", kNoPause),
              std::unexpected(std::string("телеграм ответил 400 (неверный запрос): a; файлом тоже не ушёл: "
                                          "телеграм ответил 403 (доступ запрещён): b")));
}

TEST(DownloadFile, AsksForThePathThenFetchesTheFile) {
    struct Row {
        const char* name;
        std::string get_file;
        int file_status;
        std::expected<std::string, std::string> result;
    };
    const Row rows[] = {
        {"a file", R"({"ok":true,"result":{"file_path":"photos/file 1.jpg"}})", 200, std::string("\0bytes", 6)},
        {"no path", R"({"ok":true,"result":{"file_id":"x"}})", 200,
         std::unexpected(std::string("телеграм не отдал путь к файлу"))},
        {"a path that is no text", R"({"ok":true,"result":{"file_path":5}})", 200,
         std::unexpected(std::string("телеграм не отдал путь к файлу"))},
        {"a file answer outside 2xx", R"({"ok":true,"result":{"file_path":"a.ogg"}})", 404,
         std::unexpected(std::string("телеграм ответил 404 (не найдено): без объяснения"))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bot b;
        b.api.answer(200, row.get_file);
        b.api.answer(row.file_status, std::string("\0bytes", 6));
        EXPECT_EQ(download_telegram_file(b.client, "AgAD&x=1"), row.result);
        auto calls = b.api.calls();
        ASSERT_GE(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "getFile");
        EXPECT_EQ(calls[0].request.query, "file_id=AgAD%26x%3D1");
        if (row.result || row.file_status != 200) {
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_TRUE(calls[1].request.path.starts_with("/file/bot" + kToken + "/")) << calls[1].request.path;
        } else {
            EXPECT_EQ(calls.size(), 1u);
        }
    }
    {
        Bot b;
        b.api.answer(200, R"({"ok":true,"result":{"file_path":"voice/a b?x=1#y"}})");
        (void)download_telegram_file(b.client, "f");
        auto calls = b.api.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].request.target, "/file/bot" + kToken + "/voice/a%20b%3Fx%3D1%23y");
    }
    for (const char* path : {"voice/../../x", "./a", "a//b", "/etc/passwd", ""}) {
        SCOPED_TRACE(path);
        Bot b;
        b.api.answer(200, json::Json{{"ok", true}, {"result", {{"file_path", path}}}}.dump());
        EXPECT_EQ(download_telegram_file(b.client, "f"),
                  std::unexpected(std::string("телеграм не отдал путь к файлу")));
        EXPECT_EQ(b.api.calls().size(), 1u);
    }
}

TEST(GetUpdates, AsksWithOffsetAndTimeoutAndReadsTheAnswer) {
    struct Row {
        const char* name;
        int status;
        std::string body;
        std::expected<std::size_t, std::string> updates;
    };
    const Row rows[] = {
        {"two updates", 200, R"({"ok":true,"result":[{"update_id":7},{"update_id":9}]})", 2u},
        {"no result", 200, R"({"ok":true})", 0u},
        {"a result that is no list", 200, R"({"ok":true,"result":{}})", 0u},
        {"refused", 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})",
         std::unexpected(std::string("телеграм ответил 401 (не авторизован): Unauthorized"))},
        {"conflict", 409, R"({"ok":false,"description":"Conflict: terminated by other getUpdates request"})",
         std::unexpected(std::string("телеграм ответил 409 (конфликт): Conflict: terminated by other getUpdates "
                                     "request"))},
        {"ok false with 200", 200, R"({"ok":"true","result":[]})",
         std::unexpected(std::string("телеграм ответил 200 (успешно): без объяснения"))},
        // Read update by update: the unreadable one stands as its bare id, the one without an id is left out.
        {"updates that do not read", 200,
         R"({"ok":true,"result":[{"update_id":7,"message":{"text":"\ud800"}},{"text":"\ud800"}, {"update_id":9}]})",
         2u},
        {"a refusal that does not read", 401, R"({"ok":false,"description":"\ud800","result":[{"update_id":7}]})",
         std::unexpected(std::string("телеграм ответил 401 (не авторизован): без объяснения"))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bot b;
        b.api.answer(row.status, row.body);
        auto got = get_updates(b.client, 10);
        if (row.updates) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->size(), *row.updates);
        } else {
            EXPECT_EQ(got, std::unexpected(row.updates.error()));
        }
        auto calls = b.api.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "getUpdates");
        EXPECT_EQ(calls[0].request.method, "GET");
        EXPECT_EQ(calls[0].request.query, "offset=10&timeout=50");
    }
    for (auto broken : {kv::testing::FakeResponse{200, {}, "<html>"}, kv::testing::FakeResponse{.reset = true}}) {
        Bot b;
        b.api.respond(broken);
        auto got = get_updates(b.client, 0);
        ASSERT_FALSE(got);
        EXPECT_FALSE(got.error().empty());
        EXPECT_EQ(got.error().find("123456"), std::string::npos) << got.error();
    }
}

// The token sits in every Bot API address: a redirect to another host or port is never followed, and a file
// larger than a bot is ever served is cut short as it arrives.
TEST(BotApiPeer, NoRedirectTakesTheTokenElsewhereAndAFileHasItsLimit) {
    {
        Bot b;
        kv::testing::FakeHttpServer elsewhere;
        b.api.respond(kv::testing::FakeResponse{.status = 302, .headers = {{"Location", elsewhere.url("/x")}}});
        auto got = get_updates(b.client, 0);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "сервер перенаправил запрос с ключом на другой адрес — туда запрос не отправлен");
        b.api.answer(200, R"({"ok":true,"result":{"file_path":"a.jpg"}})");
        b.api.respond(kv::testing::FakeResponse{.status = 302, .headers = {{"Location", elsewhere.url("/y")}}});
        EXPECT_EQ(download_telegram_file(b.client, "f"),
                  std::unexpected(std::string("сервер перенаправил запрос с ключом на другой адрес — туда запрос "
                                              "не отправлен")));
        EXPECT_TRUE(elsewhere.requests().empty());
    }
    {
        Bot b;
        const std::string body(kTelegramFileLimit + 1, 'x');
        b.api.answer(200, R"({"ok":true,"result":{"file_path":"videos/big.mp4"}})");
        b.api.answer(200, body);
        auto dest = b.dir / "big.mp4";
        EXPECT_EQ(download_telegram_file_to(b.client, "f", dest),
                  std::unexpected(std::string("ответ сервера больше 20 МБ — приём прерван")));
        EXPECT_FALSE(std::filesystem::exists(dest));
        EXPECT_FALSE(std::filesystem::exists(b.dir / "big.mp4.часть"));
        b.api.answer(200, R"({"ok":true,"result":{"file_path":"videos/small.mp4"}})");
        b.api.answer(200, "clip");
        ASSERT_TRUE(download_telegram_file_to(b.client, "f", dest));
        EXPECT_EQ(kv::testing::slurp(dest), "clip");
        EXPECT_FALSE(std::filesystem::exists(b.dir / "big.mp4.часть"));
    }
}
