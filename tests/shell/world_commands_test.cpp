#include "shell/world_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include "fakes.h"
#include "served.h"
#include "bridge/raw_socket.h"
#include "worlds/commands.h"
#include "shell/command_table.h"
#include "shell/desktop_seam.h"
#include "platform/fake/recording_desktop.h"
#include "platform/linux/headless_desktop.h"
#include "brain/spend_journal.h"
#include "fal/fake_fal.h"
#include "fal/fal.h"
#include "platform/fake/credentials_fake.h"
#include "settings/config.h"
#include "settings/config_store.h"
#include "settings/secrets.h"
#include "settings/state.h"
#include "telegram/fake_bot_api.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::slurp;
using kv::testing::spit;

namespace {

struct Fixture : fakes::CommandFixture {
    Fixture() : CommandFixture(command_table()) {}
    fs::path worlds() const { return dir / "state" / "миры"; }
    std::string answer(const std::string& name, const json::Json& args) {
        auto r = call(name, args);
        return r ? r->dump() : "error:" + r.error();
    }
};

}  // namespace

// The screen's road: each command through the command table, its answer and the files it leaves.
TEST(WorldCommandsTable, FromCreateToForget) {
    Fixture f;
    EXPECT_EQ(f.answer("worlds_list", json::Json::object()), "[]");
    EXPECT_EQ(f.answer("world_show", {{"name", "Лес"}}), "error:мира «Лес» нет");
    EXPECT_EQ(f.answer("world_create", {{"name", " Лес "}, {"about", " тёмный "}}), R"(["Лес"])");
    EXPECT_EQ(slurp(f.worlds() / "Лес" / "мир.json"), R"({
  "name": "Лес",
  "about": "тёмный",
  "style": {
    "look": "",
    "palette": "",
    "camera": "",
    "avoid": ""
  }
})");
    std::string folder = (f.worlds() / "Лес").string();
    EXPECT_EQ(f.answer("world_add_lore", {{"name", "Лес"}, {"text", " тропа "}}),
              R"({"name":"Лес","about":"тёмный","lore":"тропа\n","cast":[],"events":[],"folder":")" + folder + R"("})");
    EXPECT_EQ(f.answer("world_add_character", {{"world", "Лес"}, {"name", "Аня"}, {"appearance", "a"}, {"wardrobe", "w"}}),
              R"({"name":"Лес","about":"тёмный","lore":"тропа\n","cast":[{"name":"Аня","appearance":"a","wardrobe":"w",)"
              R"("portrait":null,"portrait_file":")" + folder + R"(/персонажи/Аня.jpg"}],"events":[],"folder":")" +
                  folder + R"("})");
    EXPECT_EQ(slurp(f.worlds() / "Лес" / "персонажи" / "Аня.json"),
              "{\n  \"name\": \"Аня\",\n  \"appearance\": \"a\",\n  \"wardrobe\": \"w\"\n}");
    EXPECT_EQ(f.answer("world_set_portrait", {{"world", "Лес"}, {"character", "Аня"}, {"path", (f.dir / "нет").string()}}),
              "error:файл не прочитался: файла нет");
    EXPECT_EQ(f.answer("world_add_character", {{"world", "Лес"}, {"name", " "}, {"appearance", ""}, {"wardrobe", ""}}),
              "error:у героя должно быть имя");
    EXPECT_EQ(f.answer("world_forget_character", {{"world", "Лес"}, {"character", "Аня"}}),
              R"({"name":"Лес","about":"тёмный","lore":"тропа\n","cast":[],"events":[],"folder":")" + folder + R"("})");
    EXPECT_EQ(f.answer("worlds_list", json::Json::object()), R"(["Лес"])");
    EXPECT_EQ(f.answer("world_show", {{"name", 5}}),
              "error:invalid args `name` for command `world_show`: invalid type: integer `5`, expected a string");
}

// Without a screen the page's file dialog says so, unlike a cancel (an empty answer), which a window gives.
TEST(WorldCommandsTable, AFileDialogWithoutAScreenIsRefusedNotCancelled) {
    const json::Value options = json::parse(R"({"multiple":false})").value();
    auto headless = bridge_desktop(make_headless_desktop());
    for (const char* kind : {"open", "save"}) {
        SCOPED_TRACE(kind);
        auto r = headless->dialog(kind, options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kNoFileDialog);
    }
    auto windowed = bridge_desktop(std::make_shared<RecordingDesktop>());
    EXPECT_EQ(windowed->dialog("open", options), json::Json(nullptr));
}

namespace {

// The portrait road: a state with FAL_KEY and the bot token, the fal fake and the Bot API fake as the services.
struct Drawing : Fixture {
    kv::testing::FakeFalQueue fal;
    kv::testing::EnvGuard queue{"KORVANE_FAL_QUEUE", fal.base()};
    kv::testing::FakeBotApi bot;
    kv::testing::EnvGuard telegram{"KORVANE_TELEGRAM_URL", bot.base()};
    platform::fake::ScopedFakeCredentials credentials;

    explicit Drawing(std::string secrets = "FAL_KEY=fal-key-1\nTELEGRAM_BOT_TOKEN=42:tok\n",
                     std::vector<std::string> chats = {"111", "222"}) {
        reset_secret_store_file_only();
        spit(dir / "state" / "secrets.env", secrets);
        Config c = Config::defaults();
        c.telegram_allow_from = std::move(chats);
        EXPECT_TRUE(save_config(c, config_path()));
        EXPECT_EQ(answer("world_create", {{"name", "Лес"}, {"about", ""}}), R"(["Лес"])");
        EXPECT_TRUE(call("world_add_character", {{"world", "Лес"}, {"name", "Anna"}, {"appearance", "a"}, {"wardrobe", ""}}));
    }
    cmd::Result draw(const std::string& character = "anna") {
        return call("world_make_portrait", {{"world", "Лес"}, {"character", character}, {"description", "тихо"}});
    }
};

}  // namespace

TEST(WorldMakePortrait, DrawsSendsToTheOwnerAndShowsThePortrait) {
    Drawing d;
    // Typed in another letter case: the card's own files are read and sent.
    auto view = d.draw("anna");
    ASSERT_TRUE(view) << view.error();
    const json::Json& cast = (*view)["cast"];
    ASSERT_EQ(cast.size(), 1u);
    EXPECT_EQ(cast[0]["name"], "Anna");
    EXPECT_TRUE(cast[0]["portrait"].get<std::string>().starts_with("data:image/jpeg;base64,"));
    EXPECT_EQ(d.fal.submits().size(), 2u);
    EXPECT_EQ(read_spend_journal(0).size(), 4u);
    // The answer says the photo went only once the Bot API took it, and to whom.
    EXPECT_EQ((*view)["telegram"],
              (json::Json{{"state", "sent"}, {"error", nullptr}, {"to", {{"id", "111"}, {"name", "хозяин"}}}}));

    ASSERT_TRUE(d.bot.wait_for_calls(1));
    auto calls = d.bot.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].token, "42:tok");
    EXPECT_EQ(calls[0].method, "sendPhoto");
    EXPECT_EQ(calls[0].parts, (std::vector<kv::testing::UploadPart>{
                                  {"chat_id", std::nullopt, std::nullopt, "111"},
                                  {"photo", "picture.jpg", "image/jpeg", d.fal.picture()}}));
}

// The portrait is the owner's: it goes where his meeting notes go, to the first holder of «Встречи», never to a
// guest standing first with the right to order pictures; with nobody holding «Встречи» it goes nowhere.
TEST(WorldMakePortrait, ThePhotoGoesToTheFirstHolderOfMeetingsNeverToAGuest) {
    const Person guest{"222", "Петя (друг)", {Skill::images, Skill::video, Skill::text}};
    const Person owner{"111", "Оля", {Skill::chat, Skill::meetings, Skill::images}};
    struct Case {
        const char* what;
        std::vector<Person> people;
        json::Json telegram;
        std::optional<std::string> chat;
    };
    const Case cases[] = {
        {"a guest with pictures first, the owner second", {guest, owner},
         {{"state", "sent"}, {"error", nullptr}, {"to", {{"id", "111"}, {"name", "Оля"}}}}, "111"},
        {"only a guest with pictures", {guest}, {{"state", "nobody"}, {"error", nullptr}, {"to", nullptr}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Drawing d;
        Config config = Config::defaults();
        config.people = c.people;
        ASSERT_TRUE(save_config(config, config_path()));
        auto view = d.draw();
        ASSERT_TRUE(view) << view.error();
        EXPECT_EQ((*view)["telegram"], c.telegram);
        if (!c.chat) {
            EXPECT_TRUE(d.bot.calls().empty());
            continue;
        }
        ASSERT_TRUE(d.bot.wait_for_calls(1));
        auto calls = d.bot.calls();
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_FALSE(calls[0].parts.empty());
        EXPECT_EQ(calls[0].parts[0].bytes, *c.chat);
    }
}

// «Встречи» taken from its first holder by a hand edit of the settings file: the owner's portrait and his meeting
// note both go to the next holder, by the one record every road reads.
TEST(WorldMakePortrait, AHandEditOfMeetingsSendsThePortraitAndTheNoteToTheSameHolder) {
    Drawing d;
    Config config = Config::defaults();
    store_people(config, {Person{"222", "Петя", {Skill::meetings, Skill::images}},
                          Person{"111", "Оля", {Skill::chat, Skill::meetings}}});
    ASSERT_TRUE(save_config(config, config_path()));
    d.app.config = ConfigStore(load_config_at_start(config_path()));
    struct Installed {
        std::optional<ConfigStore> before;
        ~Installed() { install_config_store(before); }
    } installed{install_config_store(d.app.config)};

    json::Json j = json::Json::parse(slurp(config_path()));
    j["people"][0]["can"] = {"images"};
    spit(config_path(), j.dump(2));
    auto view = d.draw();
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["telegram"]["to"]["id"], "111");
    ASSERT_TRUE(d.call("send_to_telegram", {{"text", "саммари"}}));
    ASSERT_TRUE(d.bot.wait_for_calls(2));
    auto calls = d.bot.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        SCOPED_TRACE(call.method);
        const std::string chat = call.method == "sendPhoto" ? call.parts.at(0).bytes
                                                            : json::Json::parse(call.request.body)["chat_id"].get<std::string>();
        EXPECT_EQ(chat, "111");
    }
}

TEST(WorldMakePortrait, AFailedDeliveryChangesNoAnswer) {
    Drawing d;
    d.bot.answer(400, R"({"ok":false,"description":"Bad Request: chat not found"})");
    auto view = d.draw();
    ASSERT_TRUE(view) << view.error();
    EXPECT_FALSE((*view)["cast"][0]["portrait"].is_null());
    EXPECT_EQ((*view)["telegram"],
              (json::Json{{"state", "failed"},
                          {"error", "телеграм ответил 400 (неверный запрос): Bad Request: chat not found"},
                          {"to", {{"id", "111"}, {"name", "хозяин"}}}}));
    ASSERT_TRUE(d.bot.wait_for_calls(1));
}

TEST(WorldMakePortrait, RefusalsAndSilentCases) {
    {
        SCOPED_TRACE("no fal key: nothing drawn");
        Drawing d("TELEGRAM_BOT_TOKEN=42:tok\n");
        EXPECT_EQ(d.draw().error(), "ключ fal.ai не задан — впишите его на экране «Ключи», строка «fal.ai (видео)»");
        EXPECT_FALSE(fs::exists(d.worlds() / "Лес" / "персонажи" / "кастинг"));
        EXPECT_TRUE(d.fal.requests().empty());
    }
    {
        SCOPED_TRACE("no world");
        Drawing d;
        EXPECT_EQ(d.answer("world_make_portrait", {{"world", "Нет"}, {"character", "Anna"}, {"description", ""}}),
                  "error:мира «Нет» нет");
        EXPECT_TRUE(d.fal.requests().empty());
    }
    {
        SCOPED_TRACE("no card");
        Drawing d;
        EXPECT_EQ(d.draw("Бэла").error(), "сценарий не годится: — героя «Бэла» нет в мире: заведи карточку (korvaned "
                                          "world character) — портрет рисуется по ней");
    }
    // Without a token nothing is said of Telegram; with one but nobody on the list, that it went to no one.
    for (auto [secrets, chats, telegram] :
         {std::tuple<std::string, std::vector<std::string>, json::Json>{"FAL_KEY=fal-key-1\n", {"111"}, nullptr},
          {"FAL_KEY=fal-key-1\nTELEGRAM_BOT_TOKEN=42:tok\n", {}, {{"state", "nobody"}, {"error", nullptr}, {"to", nullptr}}}}) {
        SCOPED_TRACE(secrets);
        Drawing d(secrets, chats);
        auto view = d.draw();
        ASSERT_TRUE(view) << view.error();
        EXPECT_FALSE((*view)["cast"][0]["portrait"].is_null());
        EXPECT_EQ((*view)["telegram"], telegram);
        EXPECT_TRUE(d.bot.calls().empty());
    }
}

// A quit while the portrait waits on the service: the command ends at once and its paid request stays queued.
TEST(WorldMakePortrait, AQuitEndsThePaidWaitAndKeepsTheTicket) {
    Drawing d;
    const std::string portrait = "fal-ai/nano-banana-pro";
    d.fal.hold(portrait, true);
    std::atomic<bool> polled{false};
    d.fal.on_status([&](const std::string&) { polled = true; });
    auto drawn = std::async(std::launch::async, [&] { return d.draw(); });
    ASSERT_TRUE(kv::testing::eventually([&] { return polled.load(); }));
    d.app.quitting->store(true);
    // Generous for a loaded machine, far below the 900 s the wait would otherwise hold out.
    bool ended = drawn.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    d.fal.hold(portrait, false);
    auto view = drawn.get();
    ASSERT_TRUE(ended) << "the portrait did not end at the quit";
    EXPECT_FALSE(view);
    EXPECT_EQ(d.fal.submits().size(), 1u);
    ASSERT_EQ(queue_tickets().size(), 1u);
    EXPECT_EQ(queue_tickets()[0].model, portrait);
}

// A world's view with a lore at its bound comes whole through the bridge at its size (a control character is six
// bytes once escaped, and one in eight is one here), and the reserve is free again after it.
TEST(WorldCommandsTable, AViewNearItsLargestPassesTheBridge) {
    fakes::Served served(command_table(), cmd::Context{},
                         [](bridge::Options& o) { o.largest_answer = largest_answer; });
    ASSERT_TRUE(world_create("Лес", ""));
    std::string lore;
    for (std::size_t i = 0; i < kLoreLimit / 8; ++i) lore += "\x01" "aaaaaaa";
    kv::testing::spit(served.dir / "state" / "миры" / "Лес" / "лор.md", lore);
    const std::size_t expected = world_view_size(load_world("Лес").value());
    ASSERT_GT(expected, kLoreLimit / 8 * 13);
    auto client = served.connect();
    ASSERT_TRUE(client);
    auto shown = client->call("world_show", R"({"name":"Лес"})", std::chrono::seconds(60));
    ASSERT_TRUE(shown && shown->ok) << (shown ? shown->error : shown.error());
    EXPECT_EQ(shown->value.size(), expected);
    EXPECT_TRUE(shown->value.starts_with(R"({"name":"Лес","about":"","lore":"\u0001aaaaaaa\u0001)"));
    // A page that does not read its answer holds the reserve at the answer's size, till it goes.
    {
        using namespace kv::bridge::testing;
        RawSocket stalled;
        ASSERT_TRUE(stalled.open(served.server->port(), served.server->token(), "main"));
        ASSERT_TRUE(stalled.send_all(client_frame(R"({"id":1,"cmd":"world_show","args":{"name":"Лес"}})")));
        bool held = false;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !held && std::chrono::steady_clock::now() < end;) {
            held = served.server->stats().large_bytes >= expected;
            if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(held) << served.server->stats().large_bytes;
        EXPECT_LT(served.server->stats().large_bytes, expected + (1 << 20));
    }
    bool freed = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !freed && std::chrono::steady_clock::now() < end;) {
        freed = served.server->stats().large_bytes == 0;
        if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(freed) << served.server->stats().large_bytes;
}
