// The people commands through the command table: the guest list as saved in korvane.json, its older id list kept
// in step, and the Mac told in node mode.
#include "shell/people_commands.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes.h"
#include "platform/fake/credentials_fake.h"
#include "settings/secrets.h"
#include "fal/gate.h"
#include "guestbot/poll.h"
#include "settings/state_id.h"
#include "shell/command_table.h"
#include "shell/setup.h"
#include "testing/testing.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

struct People : fakes::CommandFixture {
    fakes::SharedLog log = std::make_shared<fakes::Log>();
    fakes::FakeLink link{log};
    fs::path file = dir / "state" / "korvane.json";

    People() : CommandFixture(command_table()) { ctx.runtime = &link; }

    cmd::Result save(const std::string& id, const std::string& name, const json::Json& can) {
        return call("person_save", {{"id", id}, {"name", name}, {"can", can}});
    }
    cmd::Result remove(const std::string& id) { return call("person_remove", {{"id", id}}); }
    // The guest list and the older id list as korvane.json holds them.
    std::pair<json::Json, json::Json> stored() {
        json::Json c = json::Json::parse(kv::testing::slurp(file));
        return {c["people"], c["telegram_allow_from"]};
    }
};

json::Json person(const std::string& id, const std::string& name, std::vector<std::string> can) {
    return {{"id", id}, {"name", name}, {"can", can}};
}

const std::vector<std::string> kAll = {"chat", "meetings", "images", "video", "text", "dashboards", "machine"};

}  // namespace

TEST(PeopleCommands, TheFirstSaveStoresTheFoldedIdListAndKeepsPlaces) {
    People f;
    f.app.config.lock()->telegram_allow_from = {"111", "222"};
    json::Json folded = json::Json::array({person("111", "хозяин", kAll), person("222", "гость 1", {"images", "video", "text"})});
    EXPECT_EQ(f.call("people_list").value(), folded);
    EXPECT_FALSE(fs::exists(f.file));  // reading changes nothing

    // The id is trimmed; the name is kept as typed.
    json::Json three = folded;
    three.push_back(person("333", " Оля ", {"text"}));
    EXPECT_EQ(f.save(" 333\t", " Оля ", {"text"}).value(), three);
    EXPECT_EQ(f.stored(), std::pair(three, json::Json({"111", "222", "333"})));

    // An existing id keeps its place; name and skills are replaced, repeats and all, or emptied.
    three[1] = person("222", "", {"text", "text"});
    EXPECT_EQ(f.save("222", "", {"text", "text"}).value(), three);
    three[0] = person("111", "Я", {});
    EXPECT_EQ(f.save("111", "Я", json::Json::array()).value(), three);
    EXPECT_EQ(f.stored(), std::pair(three, json::Json({"111", "222", "333"})));
    EXPECT_EQ(f.call("people_list").value(), three);

    // A blank id touches nothing.
    std::string before = kv::testing::slurp(f.file);
    EXPECT_EQ(f.save(" \t ", "x", {"chat"}), std::unexpected(std::string("нужен идентификатор в телеграме")));
    EXPECT_EQ(kv::testing::slurp(f.file), before);
    EXPECT_EQ(f.call("people_list").value(), three);
}

TEST(PeopleCommands, RemovalMatchesExactlyAndNeverLeavesTheListEmpty) {
    People f;
    f.app.config.lock()->people = {{"5", "a", {}}, {"7", "b", {}}, {"5", "c", {}}};
    json::Json all = json::Json::array({person("5", "a", {}), person("7", "b", {}), person("5", "c", {})});
    // A leading space is another id: nothing goes, and the unchanged list is still saved.
    EXPECT_EQ(f.remove(" 5").value(), all);
    EXPECT_EQ(f.stored(), std::pair(all, json::Json({"5", "7", "5"})));
    // Every entry of the id goes.
    json::Json left = json::Json::array({person("7", "b", {})});
    EXPECT_EQ(f.remove("5").value(), left);
    EXPECT_EQ(f.stored(), std::pair(left, json::Json({"7"})));

    std::string before = kv::testing::slurp(f.file);
    EXPECT_EQ(f.remove("7"), std::unexpected(std::string("нельзя убрать последнего: до бота станет не достучаться")));
    EXPECT_EQ(kv::testing::slurp(f.file), before);
    EXPECT_EQ(f.call("people_list").value(), left);
    // An empty list has no last person to keep: removing from it is refused too.
    People empty;
    EXPECT_FALSE(empty.remove("1"));
    EXPECT_FALSE(fs::exists(empty.file));
}

TEST(PeopleCommands, AnUnwritableSettingsFileIsTheErrorAndTheMacIsNotTold) {
    People f;
    f.app.config.lock()->mode = Mode::node;
    // A folder where the file should be is a settings file that does not read: nothing is written over it.
    fs::create_directories(f.file);
    auto refused = f.save("9", "Оля", {"images"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Не сохранено: файл настроек korvane.json не читается (")) << refused.error();
    EXPECT_EQ(f.call("people_list").value(), json::Json::array());
    fs::remove(f.file);
    // A file where the state folder should be: the save cannot be written.
    fs::remove_all(f.dir / "state");
    kv::testing::spit(f.dir / "state", "a file where the folder should be");
    auto r = f.save("9", "Оля", {"images"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
    // The change stays in memory for the next save of the settings.
    EXPECT_EQ(f.call("people_list").value(), json::Json::array({person("9", "Оля", {"images"})}));
    EXPECT_EQ(f.app.config.snapshot().telegram_allow_from, std::vector<std::string>{"9"});
    EXPECT_FALSE(f.log->has("guests 1"));
}

TEST(PeopleCommands, OnlyNodeModeTellsTheMacAndNoAnswerPrintsNothing) {
    struct Row {
        const char* name;
        Mode mode;
        bool online;
        std::optional<std::string> answer;
        bool told;
    };
    const Row rows[] = {
        {"recorder", Mode::recorder, true, "ok", false},
        {"standalone", Mode::standalone, true, "ok", false},
        {"node, the Mac answers", Mode::node, true, "ok", true},
        {"node, no link", Mode::node, false, std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        People f;
        f.app.config.lock()->mode = row.mode;
        f.app.config.lock()->people = {{"1", "я", {}}};
        f.link.has_link = f.link.is_online = row.online;
        f.link.reply = row.answer;
        f.link.answers = {row.answer, row.answer};
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(f.save("2", "гость", {"images"}));
        ASSERT_TRUE(f.remove("1"));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        // Each change tells the ids first, then the whole list.
        std::vector<std::string> guests;
        for (const std::string& l : f.log->all())
            if (l.starts_with("guests ")) guests.push_back(l);
        EXPECT_EQ(guests, (row.told ? std::vector<std::string>{"guests 2", "guests 1"} : std::vector<std::string>{}));
        if (row.told && row.online)
            EXPECT_EQ(f.link.allowed, (std::vector<std::vector<std::string>>{{"1", "2"}, {"2"}}));
        else
            EXPECT_TRUE(f.link.allowed.empty());
    }
}

TEST(PeopleCommands, ASlowMacHoldsNeitherTheSettingsNorTheOrderOfTwoSaves) {
    People f;
    f.app.config.lock()->mode = Mode::node;
    f.app.config.lock()->people = {{"1", "я", {}}};
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    // Lets the Mac answer at the latest when the test leaves, so a failed assertion never leaves a save waiting.
    struct Release {
        std::promise<void>& p;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) p.set_value();
        }
        ~Release() { now(); }
    };
    std::atomic<int> calls{0};
    f.link.on_guests = [&](const std::vector<Person>&) {
        if (calls++ != 0) return;  // only the first save's Mac is slow
        entered.set_value();
        released.wait();
    };
    std::future<cmd::Result> first, second, read;
    Release gate{release};  // destroyed before the futures, whose ends it lets come
    first = std::async(std::launch::async, [&] { return f.save("2", "b", {"text"}); });
    ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
    // The first save is waiting on the Mac: the settings are free, and already hold its change.
    read = std::async(std::launch::async, [&] { return f.call("people_list"); });
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(read.get().value().size(), 2u);
    second = std::async(std::launch::async, [&] { return f.save("3", "c", {"text"}); });
    // Give the second save every chance to overtake while the first one waits (it passes without this pause too).
    std::this_thread::sleep_for(50ms);
    gate.now();
    ASSERT_TRUE(first.get());
    ASSERT_EQ(second.get().value().size(), 3u);
    // The Mac heard the lists in the order they were made, so it ends with the whole one.
    std::vector<std::string> guests;
    for (const std::string& l : f.log->all())
        if (l.starts_with("guests ")) guests.push_back(l);
    EXPECT_EQ(guests, (std::vector<std::string>{"guests 2", "guests 3"}));
    EXPECT_EQ(f.stored().second, json::Json({"1", "2", "3"}));
}

TEST(PeopleCommands, TheGuestBotIsReadyWithATokenThatIsNotBlank) {
    People f;
    platform::fake::ScopedFakeCredentials store;
    EXPECT_EQ(f.call("guest_bot_ready").value(), false);
    ASSERT_TRUE(secret_set("GUEST_BOT_TOKEN", " \t "));
    EXPECT_EQ(f.call("guest_bot_ready").value(), false);
    ASSERT_TRUE(secret_set("GUEST_BOT_TOKEN", "123:abc"));
    EXPECT_EQ(f.call("guest_bot_ready").value(), true);
}

TEST(PeopleCommands, ANewIdMustBeTheDecimalNumberTheBotSees) {
    const std::string refusal = "идентификатор в телеграме — это число, например 123456789";
    struct Row {
        std::string id;
        std::optional<std::string> stored;  // none: refused
    };
    const Row rows[] = {
        {"abc", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"+5", std::nullopt},
        {"007", std::nullopt},
        {"1.5", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"١٢", std::nullopt},
        {" 42 ", std::string("42")},
        {"-100", std::string("-100")},
        {"9223372036854775807", std::string("9223372036854775807")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        People f;
        f.app.config.lock()->people = {{"1", "я", {}}};
        auto r = f.save(row.id, "гость", {"text"});
        if (!row.stored) {
            EXPECT_EQ(r, std::unexpected(refusal));
            EXPECT_FALSE(fs::exists(f.file));
            EXPECT_EQ(f.call("people_list").value().size(), 1u);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(f.stored().second, json::Json({"1", *row.stored}));
        }
    }
    // A person stored before under another form stays editable.
    People f;
    f.app.config.lock()->people = {{"1", "я", {}}, {"old", "прежний", {}}};
    EXPECT_EQ(f.save("old", "новое имя", {"text"}).value()[1], person("old", "новое имя", {"text"}));
}

TEST(PeopleCommands, TheGuestBotStateIsTheRunningBotsLastPoll) {
    People f;
    GuestBotSlot& slot = guest_bot_slot();
    struct Clear {
        GuestBotSlot& s;
        ~Clear() { s.outcome.reset(); }
    } clear{slot};
    EXPECT_EQ(f.call("guest_bot_state").value(), json::Json({{"state", "off"}}));
    auto outcome = std::make_shared<PollOutcome>();
    slot.outcome = outcome;
    EXPECT_EQ(f.call("guest_bot_state").value(), json::Json({{"state", "waiting"}}));
    outcome->failed("не удалось соединиться: соединение отклонено — 127.0.0.1:9");
    EXPECT_EQ(f.call("guest_bot_state").value(),
              json::Json({{"state", "failed"}, {"failure", "не удалось соединиться: соединение отклонено — 127.0.0.1:9"}}));
    outcome->reached();
    EXPECT_EQ(f.call("guest_bot_state").value(), json::Json({{"state", "reached"}}));
}

namespace kv {
namespace {

// A paid work this folder cannot tell its own is listed for the owner with its id; his choice «это копия» leaves the
// id to the original and the notice goes.
TEST(PeopleCommands, HeldBackWorksAreListedAndTheOwnersChoiceSettlesThem) {
    People f;
    const std::string stranger(32, 'a');
    ASSERT_EQ(paid_gate(PaidWork{"работа 1-001 гостя 10", stranger, {}, {}}).kind, PaidVerdict::Kind::unsure);
    auto state = f.call("guest_bot_state").value();
    ASSERT_EQ(state["held_back"].size(), 1u);
    EXPECT_EQ(state["held_back"][0]["work"], "работа 1-001 гостя 10");
    EXPECT_EQ(state["held_back"][0]["id"], stranger);
    EXPECT_FALSE(f.call("state_folder_settle", {{"id", "../x"}, {"original", false}}));
    ASSERT_TRUE(f.call("state_folder_settle", {{"id", stranger}, {"original", false}}));
    EXPECT_FALSE(f.call("guest_bot_state").value().contains("held_back"));
    EXPECT_EQ(state_folder_identity().value().foreign, std::vector<std::string>{stranger});
    EXPECT_EQ(paid_gate(PaidWork{"работа 1-001 гостя 10", stranger, {}, {}}).kind, PaidVerdict::Kind::foreign);
}

// Works held back under two ids: each is asked and settled on its own; «это копия» leaves its works listed with a
// way back, and taking it back holds them again. The list is kept with the state folder, not with the run.
TEST(PeopleCommands, EachHeldBackIdIsSettledOnItsOwnAndACopysWordTakenBack) {
    People f;
    const std::string first(32, 'a'), second(32, 'b');
    ASSERT_EQ(paid_gate(PaidWork{"работа 1-001 гостя 10", first, {}, {}}).kind, PaidVerdict::Kind::unsure);
    ASSERT_EQ(paid_gate(PaidWork{"кастинг героя «Анна» мира «Сказка»", second, {}, {}}).kind, PaidVerdict::Kind::unsure);
    {
        kv::testing::TempDir other;
        kv::testing::EnvGuard elsewhere{"KORVANE_STATE_DIR", (other / "state").string()};
        EXPECT_FALSE(f.call("guest_bot_state").value().contains("held_back"));
    }
    ASSERT_EQ(f.call("guest_bot_state").value()["held_back"].size(), 2u);

    ASSERT_TRUE(f.call("state_folder_settle", {{"id", first}, {"original", false}}));
    auto state = f.call("guest_bot_state").value();
    ASSERT_EQ(state["held_back"].size(), 1u);
    EXPECT_EQ(state["held_back"][0]["id"], second);
    ASSERT_EQ(state["left_to_original"].size(), 1u);
    EXPECT_EQ(state["left_to_original"][0], json::Json({{"work", "работа 1-001 гостя 10"}, {"id", first}}));
    EXPECT_EQ(paid_gate(PaidWork{"работа 1-001 гостя 10", first, {}, {}}).kind, PaidVerdict::Kind::foreign);

    ASSERT_TRUE(f.call("state_folder_reopen", {{"id", first}}));
    state = f.call("guest_bot_state").value();
    EXPECT_FALSE(state.contains("left_to_original"));
    EXPECT_EQ(state["held_back"].size(), 2u);
    EXPECT_EQ(paid_gate(PaidWork{"работа 1-001 гостя 10", first, {}, {}}).kind, PaidVerdict::Kind::unsure);
    EXPECT_FALSE(f.call("state_folder_reopen", {{"id", first}}));  // nothing left to take back
    EXPECT_FALSE(f.call("state_folder_reopen", {{"id", second}}));  // never said to be a copy
}

}  // namespace
}  // namespace kv
