#include "shell/note_commands.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "platform/fake/credentials_fake.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::FakeHttpServer;
using platform::fake::FakeCredentialStore;

namespace {

struct Fixture : fakes::CommandFixture {
    platform::fake::ScopedFakeCredentials store;
    FakeHttpServer telegram;
    EnvGuard url{"KORVANE_TELEGRAM_URL", telegram.url("")};
    Fixture() : CommandFixture(note_commands()) {}
};

}  // namespace

TEST(NoteCommands, ReadNoteTakesTheFolderOfTheSettings) {
    Fixture f;
    fs::create_directories(f.dir / "mine" / "m");
    kv::testing::spit(f.dir / "mine" / "m" / "transcript.json", R"({"segments":[]})");
    kv::testing::spit(f.dir / "elsewhere.md", "x");
    f.app.config.lock()->meetings_dir = f.dir / "mine";
    EXPECT_EQ(f.call("read_note", {{"path", (f.dir / "mine" / "m" / "transcript.json").string()}}).value(),
              R"({"segments":[]})");
    EXPECT_EQ(f.call("read_note", {{"path", (f.dir / "elsewhere.md").string()}}).error(),
              "файл лежит вне папки записей");
    EXPECT_EQ(f.call("read_note", json::Json::object()).error(),
              "invalid args `path` for command `read_note`: command read_note missing required key path");
}

TEST(NoteCommands, SendGoesToTheFirstChatOnly) {
    Fixture f;
    f.store->put("TELEGRAM_BOT_TOKEN", "42:tok");
    f.app.config.lock()->telegram_allow_from = {"111", "222"};
    std::string text(7001, 'a');
    ASSERT_EQ(f.call("send_to_telegram", {{"text", text}}).value(), nullptr);
    auto reqs = f.telegram.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.target, "/bot42:tok/sendMessage");
        EXPECT_EQ(json::Json::parse(r.body)["chat_id"], "111");
    }
    EXPECT_EQ(f.call("send_to_telegram", {{"text", ""}}).value(), nullptr);
    EXPECT_EQ(f.telegram.requests().size(), 3u);
}

TEST(NoteCommands, SendRefusals) {
    Fixture f;
    // No chat: refused before the token is asked for.
    EXPECT_EQ(f.call("send_to_telegram", {{"text", "x"}}).error(),
              "не задано, кому писать: на экране «Доступы» впишите свой id в телеграме в «Добавить человека» — сообщение "
              "уходит первому в списке «Кому открыто»");
    EXPECT_EQ(f.store->count(FakeCredentialStore::Op::read), 0u);

    f.app.config.lock()->telegram_allow_from = {"111"};
    EXPECT_EQ(f.call("send_to_telegram", {{"text", "x"}}).error(),
              "бот не задан: на экране «Доступы» вставьте токен от @BotFather в карточке «Основной бот»");
    EXPECT_TRUE(f.telegram.requests().empty());

    // An empty token is sent as it is, and Telegram's refusal comes back.
    f.store->put("TELEGRAM_BOT_TOKEN", "");
    f.telegram.enqueue({404, {}, R"({"ok":false,"error_code":404,"description":"Not Found"})"});
    EXPECT_EQ(f.call("send_to_telegram", {{"text", "x"}}).error(),
              R"(телеграм ответил 404 (не найдено): {"ok":false,"error_code":404,"description":"Not Found"})");
    ASSERT_EQ(f.telegram.requests().size(), 1u);
    EXPECT_EQ(f.telegram.requests()[0].target, "/bot/sendMessage");
}
