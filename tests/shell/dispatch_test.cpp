// The dispatcher behind a real bridge socket: name matching, argument rejections, and the order in which
// synchronous and asynchronous commands answer.
#include "shell/dispatch.h"
#include "shell/link_commands.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/client.h"
#include "bridge/server.h"
#include "fakes.h"
#include "served.h"
#include "platform/fake/credentials_fake.h"
#include "shell/app_state.h"
#include "shell/command_table.h"
#include "shell/recorder.h"
#include "testing/testing.h"

using namespace kv;
using namespace std::chrono_literals;
using kv::fakes::Served;

namespace {

std::string answer(bridge::Client& c, std::string_view cmd, const json::Json& args = json::Json::object()) {
    auto a = c.call(cmd, args.dump(), 10s);
    if (!a) return "transport:" + a.error();
    return a->ok ? "ok:" + a->value : "error:" + a->error;
}

cmd::Command sleeper(std::string name, cmd::Runs runs, std::chrono::milliseconds d) {
    return {name, runs, [name, d](cmd::Context&, const cmd::Args&) -> cmd::Result {
                std::this_thread::sleep_for(d);
                return name;
            }};
}

// Sends the calls at once and returns the ids in the order their answers came.
std::vector<int> answer_order(bridge::Client& c, const std::vector<std::string>& cmds) {
    for (std::size_t i = 0; i < cmds.size(); ++i)
        EXPECT_TRUE(c.send(json::Json{{"id", i}, {"cmd", cmds[i]}, {"args", json::Json::object()}}.dump()));
    std::vector<int> order;
    for (std::size_t i = 0; i < cmds.size(); ++i) {
        auto text = c.receive(10s);
        if (!text) {
            ADD_FAILURE() << text.error();
            break;
        }
        auto reply = json::Json::parse(*text);
        EXPECT_TRUE(reply["ok"].get<bool>()) << *text;
        order.push_back(reply["id"].get<int>());
    }
    return order;
}

}  // namespace

TEST(Dispatch, ASynchronousCommandHoldsBackWhatArrivesAfterItWhileTasksOverlap) {
    cmd::Table table = {sleeper("slow_main", cmd::Runs::main, 400ms), sleeper("quick_main", cmd::Runs::main, 0ms),
                        sleeper("slow_task", cmd::Runs::task, 400ms), sleeper("quick_task", cmd::Runs::task, 0ms)};
    Served s(table, {});
    auto c = s.connect();
    ASSERT_TRUE(c);
    // a call that arrives while a synchronous command runs is dispatched only after it has answered
    EXPECT_EQ(answer_order(*c, {"slow_main", "quick_task"}), (std::vector<int>{0, 1}));
    EXPECT_EQ(answer_order(*c, {"slow_main", "quick_main"}), (std::vector<int>{0, 1}));
    // a task in flight delays neither a later task nor a synchronous command
    EXPECT_EQ(answer_order(*c, {"slow_task", "quick_task"}), (std::vector<int>{1, 0}));
    EXPECT_EQ(answer_order(*c, {"slow_task", "quick_main"}), (std::vector<int>{1, 0}));
    // two calls of one asynchronous command run side by side
    auto before = std::chrono::steady_clock::now();
    auto both = answer_order(*c, {"slow_task", "slow_task", "slow_task"});
    EXPECT_EQ(std::set<int>(both.begin(), both.end()), (std::set<int>{0, 1, 2}));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
}

// Closing for the way out: the dispatcher waits for the body that runs, then refuses what comes after.
TEST(Dispatch, CloseWaitsForTheRunningBodiesAndRefusesLaterCalls) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    cmd::Table table = {{"held", cmd::Runs::task, [&](cmd::Context&, const cmd::Args&) -> cmd::Result {
                             entered.set_value();
                             released.wait();
                             return "done";
                         }}};
    Dispatcher d(table, {}, runtime_executors());
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> replies;
    auto call = [&](std::string name) {
        bridge::Call c;
        c.cmd = std::move(name);
        c.args = json::parse("{}").value();
        c.respond = [&](bridge::Reply r) {
            std::lock_guard l(m);
            replies.push_back(r ? "ok:" + *r : "error:" + r.error());
            cv.notify_all();
        };
        return c;
    };
    d.deliver(call("held"));
    entered.get_future().wait();
    EXPECT_FALSE(d.close(20ms));  // the body still runs
    d.deliver(call("held"));
    release.set_value();
    EXPECT_TRUE(d.close(10s));
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return replies.size() == 2; }));
    EXPECT_EQ(replies, (std::vector<std::string>{"error:Korvane завершает работу", "ok:\"done\""}));
}

TEST(Dispatch, AnswersAreCompactJsonAndWriterOrBodyFailuresBecomeErrorTexts) {
    cmd::Table table = {
        {"nested", cmd::Runs::task,
         [](cmd::Context&, const cmd::Args&) -> cmd::Result {
             return json::Json{{"b", 1}, {"a", json::Json::array({"я", nullptr})}};
         }},
        {"unit", cmd::Runs::main, [](cmd::Context&, const cmd::Args&) -> cmd::Result { return nullptr; }},
        {"bad_utf8", cmd::Runs::main,
         [](cmd::Context&, const cmd::Args&) -> cmd::Result { return json::Json(std::string("\xff\xfe")); }},
        {"throws", cmd::Runs::task,
         [](cmd::Context&, const cmd::Args&) -> cmd::Result { throw std::runtime_error("сбой"); }},
        {"refuses", cmd::Runs::task,
         [](cmd::Context&, const cmd::Args&) -> cmd::Result { return std::unexpected("ключ не подошёл: 401"); }},
        // A body that writes its own text: sent as it is, its failures like any other body's.
        {"written", cmd::Runs::task, {},
         [](cmd::Context&, const cmd::Args&) -> cmd::Text { return R"([{"b":1,"a":"я"}])"; }},
        {"written_refuses", cmd::Runs::main, {},
         [](cmd::Context&, const cmd::Args&) -> cmd::Text { return std::unexpected("нет"); }},
        {"written_throws", cmd::Runs::task, {},
         [](cmd::Context&, const cmd::Args&) -> cmd::Text { throw std::runtime_error("сбой"); }},
    };
    Served s(table, {});
    auto c = s.connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(answer(*c, "nested"), R"(ok:{"b":1,"a":["я",null]})");
    EXPECT_EQ(answer(*c, "unit"), "ok:null");
    EXPECT_EQ(answer(*c, "bad_utf8"), "error:text contains invalid UTF-8 characters");
    EXPECT_EQ(answer(*c, "throws"), "error:команда throws сорвалась: сбой");
    EXPECT_EQ(answer(*c, "refuses"), "error:ключ не подошёл: 401");
    EXPECT_EQ(answer(*c, "written"), R"(ok:[{"b":1,"a":"я"}])");
    EXPECT_EQ(answer(*c, "written_refuses"), "error:нет");
    EXPECT_EQ(answer(*c, "written_throws"), "error:команда written_throws сорвалась: сбой");
    // In process, the written text reads back as its tree, keys in their order.
    cmd::Context ctx;
    EXPECT_EQ(fakes::call(table, ctx, "written", json::Json::object()).value().dump(), R"([{"b":1,"a":"я"}])");
    EXPECT_EQ(fakes::call(table, ctx, "written_refuses", json::Json::object()), std::unexpected(std::string("нет")));
}

namespace {

struct FullTable {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state_env{"KORVANE_STATE_DIR", (dir / "state").string()};
    AppState app{Config::defaults()};
    fakes::FakeLink link;
    std::shared_ptr<jobs::JobList> jobs = std::make_shared<jobs::JobList>();
    std::unique_ptr<Served> served;

    FullTable() {
        app.recorder = std::make_shared<fakes::FakeRecorder>();
        app.supervisor = std::make_shared<fakes::FakeSupervisor>();
        served = std::make_unique<Served>(command_table(), cmd::Context{&app, &link, jobs.get(), nullptr});
    }
};

}  // namespace

TEST(Dispatch, RejectionTextsOfTheCommandTable) {
    FullTable t;
    auto c = t.served->connect();
    ASSERT_TRUE(c);
    struct Case {
        std::string cmd;
        json::Json args;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"record_now", {}, R"(ok:{"state":"off"})"},
        {"Record_now", {}, "error:Command Record_now not found"},
        {"record_now ", {}, "error:Command record_now  not found"},
        {"record", {}, "error:Command record not found"},
        {"RECORD_NOW", {}, "error:Command RECORD_NOW not found"},
        {"", {}, "error:Command  not found"},
        {"a_command_name_that_is_far_too_long", {}, "error:Command a_command_name_that_is_far_too_long not found"},
        {"retry_meeting", json::Json::object(),
         "error:invalid args `id` for command `retry_meeting`: command retry_meeting missing required key id"},
        {"retry_meeting", {{"id", 5}},
         "error:invalid args `id` for command `retry_meeting`: invalid type: integer `5`, expected a string"},
        {"retry_meeting", {{"id", nullptr}},
         "error:invalid args `id` for command `retry_meeting`: invalid type: null, expected a string"},
        {"retry_meeting", {{"id", "m1"}}, "error:хранилище встреч не открыто"},
        {"processed_meetings", {{"unused", true}}, "ok:[]"},
        {"set_channel", {{"channel", "Beta"}},
         "error:invalid args `channel` for command `set_channel`: unknown variant `Beta`, expected one of `dev`, "
         "`beta`, `stable`"},
        {"finish_setup", {{"mode", "node"}},
         "error:invalid args `autostart` for command `finish_setup`: command finish_setup missing required key "
         "autostart"},
        {"finish_setup", {{"autostart", "yes"}, {"mode", "node"}},
         "error:invalid args `autostart` for command `finish_setup`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"set_sandbox_level", {{"level", "read_only"}},
         "error:invalid args `level` for command `set_sandbox_level`: unknown variant `read_only`, expected one of "
         "`read-only`, `project`, `full`"},
        {"person_save", {{"id", "1"}, {"name", "Оля"}, {"can", {"chat", "cooking"}}},
         "error:invalid args `can` for command `person_save`: unknown variant `cooking`, expected one of `chat`, "
         "`meetings`, `images`, `video`, `text`, `dashboards`, `machine`"},
        {"person_save", {{"id", " 1 "}, {"name", "Оля"}, {"can", {"chat"}}}, R"(ok:[{"id":"1","name":"Оля","can":["chat"]}])"},
        {"calendar_change", {{"change", {{"action", "delete"}, {"id", "e1"}}}},
         "error:invalid args `change` for command `calendar_change`: unknown variant `delete`, expected one of "
         "`create`, `move`, `cancel`"},
        {"calendar_change", {{"change", {{"id", "e1"}}}},
         "error:invalid args `change` for command `calendar_change`: missing field `action`"},
        {"calendar_change", {{"change", {{"action", "move"}, {"id", "e1"}, {"start", 1786500000}}}},
         "error:invalid args `change` for command `calendar_change`: missing field `end`"},
        {"calendar_change", {{"change", {{"action", "cancel"}, {"id", 7}}}},
         "error:invalid args `change` for command `calendar_change`: invalid type: integer `7`, expected a string"},
        {"panel_add", {{"name", "n"}, {"url", "https://x"}, {"prompt", "p"}}, "error:приложение не запущено"},
        {"panel_add", {{"name", "n"}, {"url", "https://x"}, {"prompt", "p"}, {"authHeader", nullptr}, {"authValue", nullptr}},
         "error:приложение не запущено"},
        {"panel_add", {{"name", "n"}, {"url", "https://x"}, {"prompt", "p"}, {"authHeader", 1}},
         "error:invalid args `authHeader` for command `panel_add`: invalid type: integer `1`, expected a string"},
        {"dashboard_open", {{"monitor", nullptr}, {"page", "продажи"}}, "error:приложение не запущено"},
        {"dashboard_open", {{"pages", "a,b"}},
         "error:invalid args `pages` for command `dashboard_open`: invalid type: string \"a,b\", expected a sequence"},
        {"dashboard_fetch", {{"url", "https://x"}, {"headers", {{"X-Key", 1}}}},
         "error:invalid args `headers` for command `dashboard_fetch`: invalid type: integer `1`, expected a string"},
        {"google_login", {{"client_id", "a"}, {"clientSecret", "b"}},
         "error:invalid args `clientId` for command `google_login`: command google_login missing required key "
         "clientId"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cmd + " " + k.args.dump());
        EXPECT_EQ(answer(*c, k.cmd, k.args.is_null() ? json::Json::object() : k.args), k.expected);
    }
}

TEST(Dispatch, ReadsOfAFreshStateAnswerTheirEmptyState) {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state_env{"KORVANE_STATE_DIR", (dir / "state").string()};
    platform::fake::ScopedFakeCredentials store;
    auto shared = std::make_shared<AppState>(Config::defaults());
    AppState& app = *shared;
    app.recorder = make_recorder_service(dir / "inbox", CaptureConfig{});
    app.brain = std::make_shared<Router>(std::make_shared<fakes::FakeBackend>());
    // The real link with nothing paired, and a discovery that finds nothing.
    linkrt::LinkOptions none;
    none.discover = [](Duration) -> linkrt::DiscoverResult { return std::vector<linkrt::FoundBrain>{}; };
    auto link = make_link_runtime(shared, none);
    auto jobs = std::make_shared<jobs::JobList>();
    cmd::Context ctx{&app, link.get(), jobs.get(), nullptr};
    cmd::Table table = command_table();
    const std::pair<const char*, const char*> reads[] = {
        {"link_state", R"({"brain":null,"devices":[],"address":null,"status":null,"has_key":false})"},
        {"brain_ready", "false"},
        {"brain_spending",
         R"({"spent":0.0,"limit":0.0,"share":0.0,"by_source":{},"cloud_allowed":true,"warning":null})"},
        {"dashboard_showcase", "null"},
        {"link_components", "null"},
        {"link_discover", "[]"},
        {"brain_machine", "null"},
        {"sources_state",
         R"({"calendar_connected":false,"google_connected":false,"mailbox":null,"mail_password":false,"video_key":false})"},
        {"guest_bot_ready", "false"},
        {"guest_bot_state", R"({"state":"off"})"},
        {"panels_list", "[]"},
        {"dashboards_list", "[]"},
        {"worlds_list", "[]"},
        // The recorder is real: it watches nothing until setup starts its watch.
        {"recorder_status", R"({"state":"off"})"},
    };
    for (const auto& [name, expected] : reads) {
        SCOPED_TRACE(name);
        auto r = fakes::call(table, ctx, name, json::Json::object());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), expected);
    }
    auto people = fakes::call(table, ctx, "people_list", json::Json::object());
    ASSERT_TRUE(people) << people.error();
    EXPECT_TRUE(people->is_array());
    // The link is built: an unknown device is its own refusal.
    auto revoked = fakes::call(table, ctx, "link_revoke", json::Json{{"fingerprint", "f"}});
    EXPECT_EQ(revoked, std::unexpected(std::string("такого устройства в списке нет: f")));
    // The calendar is built: without the Google secrets it says so.
    auto upcoming = fakes::call(table, ctx, "calendar_upcoming", json::Json::object());
    EXPECT_EQ(upcoming, std::unexpected(std::string("вход в Google не выполнен")));
}

TEST(Dispatch, AStateThatIsNotRegisteredRejectsTheCallNamingIt) {
    Served s(command_table(), {});
    auto c = s.connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(answer(*c, "recorder_status"),
              "error:состояние `state` (AppState) для команды `recorder_status` не зарегистрировано");
    EXPECT_EQ(answer(*c, "jobs_list"), "error:состояние `list` (JobList) для команды `jobs_list` не зарегистрировано");
}

TEST(CommandTable, HoldsEveryNameOnceNineOfThemSynchronous) {
    cmd::Table table = command_table();
    // The interface's commands, the page's report of its first screen, the manifests folder's opener, what a mode
    // needs beyond its components, the panel build's cancel, what a bulk reprocess would cost and the owner's word
    // on a copied state folder and its taking back.
    ASSERT_EQ(table.size(), 102u);
    std::set<std::string> names, main;
    for (const auto& c : table) {
        names.insert(c.name);
        if (c.runs == cmd::Runs::main) main.insert(c.name);
        EXPECT_GE(c.name.size(), 7u) << c.name;
        EXPECT_LE(c.name.size(), 22u) << c.name;
        EXPECT_NE(c.name.size(), 20u) << c.name;
        EXPECT_NE(c.name.size(), 21u) << c.name;
    }
    EXPECT_EQ(names.size(), 102u);
    EXPECT_TRUE(names.contains("jobs_runner") && names.contains("manifests_folder") && names.contains("guest_bot_state"));
    EXPECT_EQ(main, (std::set<std::string>{"recorder_status", "recorder_meetings", "processed_meetings",
                                           "retry_meeting", "reprocess_meeting", "reprocess_all_meetings",
                                           "meetings_folder", "record_now", "stop_recording"}));
}

TEST(CommandTable, EveryCommandHasOneBodyOfItsSubsystemOnItsThread) {
    std::map<std::string, cmd::Runs> specs;
    for (const auto& s : command_specs()) specs.emplace(std::string(s.name), s.runs);
    std::set<std::string> seen;
    for (const auto& c : provided_commands()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(specs.contains(c.name)) << "not an interface command";
        EXPECT_EQ(c.runs, specs[c.name]);
        EXPECT_TRUE(seen.insert(c.name).second) << "given twice";
    }
    // Every subsystem is built: no command is left to answer that it is not ready.
    for (const auto& [name, runs] : specs) EXPECT_TRUE(seen.contains(name)) << name << " has no body";
}
