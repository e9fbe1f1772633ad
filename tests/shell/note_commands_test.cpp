#include "shell/note_commands.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "fal/gate.h"
#include "settings/config_store.h"
#include "platform/fake/credentials_fake.h"
#include "settings/people.h"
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

// The note goes to the first person holding «Встречи», whatever his place in the list; a guest with pictures only
// never gets it, and with nobody holding it nothing is sent.
TEST(NoteCommands, SendGoesOnlyToAPersonWithMeetings) {
    const std::vector<Skill> guest = {Skill::images, Skill::video, Skill::text};
    const std::vector<Skill> owner(kAllSkills.begin(), kAllSkills.end());
    struct Case {
        const char* what;
        std::vector<Person> people;
        std::optional<std::string> chat;  // none: refused, nothing sent
    };
    const Case cases[] = {
        {"a guest with pictures first, the owner second", {{"222", "Петя (друг)", guest}, {"111", "хозяин", owner}}, "111"},
        {"the owner first", {{"111", "хозяин", owner}, {"222", "Петя (друг)", guest}}, "111"},
        {"a guest given «Встречи»", {{"222", "Петя", guest}, {"333", "Оля", {Skill::meetings}}}, "333"},
        {"nobody holds «Встречи»", {{"222", "Петя", guest}, {"444", "Вася", {Skill::chat, Skill::dashboards}}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.store->put("TELEGRAM_BOT_TOKEN", "42:tok");
        store_people(*f.app.config.lock(), c.people);
        auto sent = f.call("send_to_telegram", {{"text", "саммари"}});
        auto reqs = f.telegram.requests();
        if (!c.chat) {
            EXPECT_EQ(sent.error(),
                      "некому отправить: ни у кого в «Кому открыто» нет «Встречи» — на экране «Доступы» включите "
                      "«Встречи» себе; гостю без этого права саммари не уходит");
            EXPECT_TRUE(reqs.empty());
            continue;
        }
        ASSERT_TRUE(sent) << sent.error();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(json::Json::parse(reqs[0].body)["chat_id"], *c.chat);
    }
}

// «Встречи» taken from its first holder by hand: the meeting note and the portrait (sent to whom the gate names)
// both go to the next holder, by the one record of the settings.
TEST(NoteCommands, AHandEditOfMeetingsSendsTheNoteAndThePortraitToTheSameHolder) {
    Fixture f;
    f.store->put("TELEGRAM_BOT_TOKEN", "42:tok");
    Config c = Config::defaults();
    store_people(c, {{"222", "Петя", {Skill::meetings, Skill::images}},
                     {"111", "хозяин", std::vector<Skill>(kAllSkills.begin(), kAllSkills.end())}});
    ASSERT_TRUE(save_config(c, config_path()));
    f.app.config = ConfigStore(load_config_at_start(config_path()));
    struct Installed {
        std::optional<ConfigStore> before;
        ~Installed() { install_config_store(before); }
    } installed{install_config_store(f.app.config)};
    ASSERT_EQ(paid_addressee(Skill::meetings)->id, "222");

    json::Json j = json::Json::parse(kv::testing::slurp(config_path()));
    j["people"][0]["can"] = {"images"};
    kv::testing::spit(config_path(), j.dump(2));
    auto sent = f.call("send_to_telegram", {{"text", "саммари"}});
    ASSERT_TRUE(sent) << sent.error();
    auto reqs = f.telegram.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(json::Json::parse(reqs[0].body)["chat_id"], "111");
    const std::optional<Person> portrait_to = paid_addressee(Skill::meetings);
    ASSERT_TRUE(portrait_to);
    EXPECT_EQ(portrait_to->id, "111");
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
              "не задано, кому писать: на экране «Доступы» впишите свой id в телеграме в «Добавить человека» — саммари "
              "уходит тому, у кого открыты «Встречи»");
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
