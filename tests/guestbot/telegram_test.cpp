#include "guestbot/telegram.h"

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
         "телеграм ответил 400 Bad Request: Bad Request: chat not found"},
        {"a 5xx is tried three times, the last text stays",
         {{502, "<html>bad gateway</html>"}, {502, "x"}, {503, R"({"ok":false,"description":"later"})"}}, 3,
         "телеграм ответил 503 Service Unavailable: later"},
        {"without a description", {{502, ""}, {502, ""}, {502, ""}}, 3, "телеграм ответил 502 Bad Gateway: без объяснения"},
        {"a failure, then success", {{500, ""}}, 2, std::nullopt},
        {"200 without ok is no success", {{200, R"({"ok":false})"}, {200, "{}"}, {200, "["}}, 3,
         "телеграм ответил 200 OK: без объяснения"},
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
