#include "shell/job_commands.h"

#include <atomic>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "fakes.h"
#include "brain/gateway.h"
#include "brain/runtime.h"
#include "brain/spend_journal.h"
#include "shell/app_state.h"
#include "jobs/job_list.h"
#include "gateway/fake_gateway.h"
#include "testing/runtime_identity.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::TempDir;

namespace {

// The job commands over a fake link and a private state folder holding the built-in jobs, not yet saved.
struct JobCommands {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    EnvGuard runtime{"KORVANE_RUNTIME", (dir / "runtime").string()};  // no agent runtime installed
    fakes::FakeLink link;
    std::shared_ptr<jobs::JobList> list = std::make_shared<jobs::JobList>(jobs::default_jobs());
    cmd::Context ctx{nullptr, &link, list.get(), nullptr};
    cmd::Table table = job_commands(std::chrono::milliseconds(0));

    fs::path file() const { return dir / "state" / "jobs.json"; }
    cmd::Result call(const std::string& name, const json::Json& args = json::Json::object()) {
        return fakes::call(table, ctx, name, args);
    }
    void online(std::optional<json::Json> jobs) {
        link.has_link = link.is_online = true;
        if (jobs) link.states["jobs"] = *jobs;
    }
    // The ids and switches of a job list answer.
    static std::string flags(const json::Json& rows) {
        std::string out;
        for (const auto& r : rows) out += r["id"].get<std::string>() + (r["enabled"].get<bool>() ? "+ " : "- ");
        return out;
    }
};

const json::Json kBrainJobs = json::Json::parse(
    R"([{"id":"theirs","name":"Их","prompt":"p","schedule":{"kind":"daily","hour":9,"minute":0},"enabled":true,"x":1}])");

}  // namespace

TEST(JobCommands, WithoutABrainTheLocalListServesAndIsSaved) {
    JobCommands t;
    auto rows = t.call("jobs_list");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->dump(), jobs::to_json(jobs::default_jobs()).dump());
    EXPECT_FALSE(fs::exists(t.file()));

    auto unknown = t.call("job_toggle", {{"id", "Morning-brief"}, {"enabled", true}});
    EXPECT_EQ(unknown, std::unexpected(std::string("нет такой задачи: Morning-brief")));
    EXPECT_FALSE(fs::exists(t.file()));

    auto toggled = t.call("job_toggle", {{"id", "inbox-sweep"}, {"enabled", true}});
    ASSERT_TRUE(toggled) << toggled.error();
    EXPECT_EQ(JobCommands::flags(*toggled), "morning-brief- night-video- calendar-keeper- inbox-sweep+ ");
    auto saved = jobs::load_jobs(t.file());
    ASSERT_TRUE(saved);
    EXPECT_EQ(jobs::to_json(*saved), *toggled);
    EXPECT_TRUE(t.link.commands.empty());
}

TEST(JobCommands, AnyBrainAnswerOwnsTheJobsButOnlyAListIsShown) {
    struct Row {
        const char* name;
        json::Json brain;
        std::string listed;  // the ids jobs_list answers with
    };
    json::Json missing_prompt = kBrainJobs;
    missing_prompt[0].erase("prompt");
    const Row rows[] = {
        {"null", nullptr, "morning-brief- night-video- calendar-keeper- inbox-sweep- "},
        {"an object", json::Json::object(), "morning-brief- night-video- calendar-keeper- inbox-sweep- "},
        {"a record without prompt", missing_prompt, "morning-brief- night-video- calendar-keeper- inbox-sweep- "},
        {"an empty list", json::Json::array(), ""},
        {"its list", kBrainJobs, "theirs+ "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        JobCommands t;
        t.online(row.brain);
        auto listed = t.call("jobs_list");
        ASSERT_TRUE(listed);
        EXPECT_EQ(JobCommands::flags(*listed), row.listed);

        // The switch goes to the brain whatever it said.
        auto toggled = t.call("job_toggle", {{"id", "night-video"}, {"enabled", true}});
        ASSERT_TRUE(toggled) << toggled.error();
        EXPECT_EQ(t.link.commands, (std::vector<std::pair<std::string, std::string>>{{"job:night-video", "on"}}));
        bool brain_list = row.brain.is_array() && row.brain != missing_prompt;
        if (brain_list) {
            // Its list read back is the answer; the local list is left alone.
            EXPECT_EQ(JobCommands::flags(*toggled), row.listed);
            EXPECT_FALSE(fs::exists(t.file()));
        } else {
            // Its list cannot be read back: the local job is switched and saved too.
            EXPECT_EQ(JobCommands::flags(*toggled), "morning-brief- night-video+ calendar-keeper- inbox-sweep- ");
            EXPECT_TRUE(fs::exists(t.file()));
        }
        if (brain_list) { EXPECT_EQ(toggled->dump().find("\"x\""), std::string::npos); }
    }
}

TEST(JobCommands, ASilentRequeryAfterTheBrainsSwitchSwitchesLocallyToo) {
    for (bool known : {true, false}) {
        SCOPED_TRACE(known ? "a local job of that id" : "no local job of that id");
        JobCommands t;
        t.online(kBrainJobs);
        std::vector<std::string> asked_before_command;
        t.link.on_command = [&] {
            asked_before_command = t.link.state_asks;
            t.link.states.clear();  // the brain goes silent
        };
        std::string id = known ? "calendar-keeper" : "theirs";
        auto toggled = t.call("job_toggle", {{"id", id}, {"enabled", false}});
        EXPECT_EQ(asked_before_command, std::vector<std::string>{"jobs"});
        EXPECT_EQ(t.link.state_asks, (std::vector<std::string>{"jobs", "jobs"}));
        EXPECT_EQ(t.link.commands, (std::vector<std::pair<std::string, std::string>>{{"job:" + id, "off"}}));
        if (known) {
            ASSERT_TRUE(toggled) << toggled.error();
            EXPECT_EQ(toggled->size(), 4u);
            EXPECT_TRUE(fs::exists(t.file()));
        } else {
            EXPECT_EQ(toggled, std::unexpected(std::string("нет такой задачи: theirs")));
            EXPECT_FALSE(fs::exists(t.file()));
        }
    }
}

TEST(JobCommands, ALinkFailureIsTheAnswerAndNothingChangesLocally) {
    JobCommands t;
    t.online(nullptr);
    t.link.command_error = "мозг не ответил на команду";
    auto toggled = t.call("job_toggle", {{"id", "night-video"}, {"enabled", true}});
    EXPECT_EQ(toggled, std::unexpected(std::string("мозг не ответил на команду")));
    EXPECT_FALSE(t.list->copy()[1].enabled);
    EXPECT_FALSE(fs::exists(t.file()));
}

TEST(JobCommands, AFailedSaveIsTheAnswerAndTheSwitchStaysInMemory) {
    JobCommands t;
    kv::testing::spit(t.dir / "state", "a file where the folder should be");
    auto toggled = t.call("job_toggle", {{"id", "night-video"}, {"enabled", true}});
    EXPECT_EQ(toggled, std::unexpected(std::string("Not a directory (os error 20)")));
    EXPECT_TRUE(t.list->copy()[1].enabled);
}

TEST(JobCommands, AgentJobsTakeTheBrainsSchedulesOnlyWhenEveryOneReads) {
    const json::Json one = json::Json::parse(R"([{"id":"s","name":"Сводка","enabled":true,"next":60},["t","T",false]])");
    struct Row {
        const char* name;
        std::optional<json::Json> brain;
        std::string expected;
    };
    json::Json fraction = one;
    fraction.push_back(json::Json::parse(R"({"id":"u","name":"U","enabled":true,"next":1.5})"));
    const Row rows[] = {
        {"no brain", std::nullopt, "[]"},
        {"its list", one,
         R"([{"id":"s","name":"Сводка","enabled":true,"kind":"","next":60,"last":""},)"
         R"({"id":"t","name":"T","enabled":false,"kind":"","next":null,"last":""}])"},
        {"an empty list", json::Json::array(), "[]"},
        // Refused whole: the local runtime's schedules, of which there are none here.
        {"a fractional next", fraction, "[]"},
        {"null", nullptr, "[]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        JobCommands t;
        if (row.brain) {
            t.link.has_link = t.link.is_online = true;
            t.link.states["расписания"] = *row.brain;
        }
        auto answer = t.call("agent_jobs");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->dump(), row.expected);
        EXPECT_EQ(t.link.state_asks, std::vector<std::string>{"расписания"});
    }
}

TEST(JobCommands, RunNowLocallyOrThroughTheBrain) {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    fakes::FakeApp app;
    jobs::Job strong = jobs::default_jobs().at(0);
    strong.id = "strong";
    strong.context.clear();
    strong.action.reset();
    strong.strong = true;
    strong.enabled = false;  // by hand it runs anyway
    jobs::Job local = strong;
    local.id = "local";
    local.strong = false;
    *app.jobs->lock() = {strong, local};
    AppHandle handle = app.handle();
    cmd::Context ctx{nullptr, nullptr, nullptr, &handle};
    cmd::Table table = job_commands(std::chrono::milliseconds(0));
    auto run = [&](const std::string& id) { return fakes::call(table, ctx, "job_run", {{"id", id}}); };
    auto last = [&](const std::string& id) { return jobs::to_json(jobs::find_job(app.jobs->copy(), id)->last); };

    // No brain: the strong job goes to the strong tier; the other one finds no local model.
    app.backend->script_reply("готово", {});
    auto rows = run("strong");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, jobs::to_json(app.jobs->copy()));
    EXPECT_EQ(last("strong")["state"], "ok");
    EXPECT_EQ(last("strong")["said"], "готово");
    ASSERT_TRUE(run("local"));
    EXPECT_EQ(last("local")["state"], "failed");
    // Off a standalone machine the card says whose the jobs are, not the router's tier.
    EXPECT_EQ(last("local")["error"], "мак не сопряжён, а локальной модели на этой машине нет: задачи выполняет мозг на "
                                      "маке — сопрягите его на вкладке «Связь с маком»");
    app.link->paired = true;
    ASSERT_TRUE(run("local"));
    EXPECT_EQ(last("local")["error"], "мак не ответил, а локальной модели на этой машине нет: задачи выполняет мозг на "
                                      "маке — запустите задачу снова, когда он будет на связи");
    app.link->paired = false;
    app.state->config.lock()->mode = Mode::standalone;
    ASSERT_TRUE(run("local"));
    EXPECT_EQ(last("local")["error"], "фоновая задача — только локально, а локальной модели на этой машине нет");
    // The answer is booked under the jobs.
    EXPECT_NE(kv::testing::slurp(spend_journal_path()).find("\"jobs\""), std::string::npos);
    auto saved = jobs::load_jobs(jobs::jobs_path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, app.jobs->copy());
    // An unknown id runs nothing.
    auto before = app.jobs->copy();
    auto unknown = run("none");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, jobs::to_json(before));

    // The brain answers "jobs", even with null: the run is its own, and a refusal is the answer.
    app.link->has_link = app.link->is_online = true;
    app.link->states["jobs"] = nullptr;
    auto theirs = run("strong");
    ASSERT_TRUE(theirs) << theirs.error();
    // This machine's list, the run it handed on marked sent.
    json::Json expected = jobs::to_json(before);
    ASSERT_TRUE((*theirs)[0].contains("sent_at")) << theirs->dump();
    expected[0]["sent_at"] = (*theirs)[0]["sent_at"];
    EXPECT_EQ(*theirs, expected);
    app.link->command_error = "мозг не ответил на команду";
    EXPECT_EQ(run("strong"), std::unexpected(std::string("мозг не ответил на команду")));
    EXPECT_EQ(app.link->commands, (std::vector<std::pair<std::string, std::string>>{{"job:strong", "run"},
                                                                                    {"job:strong", "run"}}));
    EXPECT_EQ(app.jobs->copy(), before);
}

// A row's "sent_at", "нет" when it has none, "нет строки" when there is no such row.
static json::Json sent_at(const json::Json& rows, const std::string& id) {
    for (const auto& r : rows)
        if (r["id"] == id) return r.contains("sent_at") ? r["sent_at"] : json::Json("нет");
    return json::Json("нет строки");
}

// A run the mac took is marked sent, with its time, in every listing until the mac's own list shows the job with
// another outcome; this machine's list, shown while the mac does not answer, neither ends nor hides it.
TEST(JobCommands, ARunTheMacTookStaysSentUntilItsOutcomeComesBack) {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    fakes::FakeApp app;
    AppHandle handle = app.handle();
    cmd::Context ctx{app.state.get(), app.link.get(), app.jobs.get(), &handle};
    cmd::Table table = job_commands(std::chrono::milliseconds(0));
    auto call = [&](const std::string& name, const json::Json& args = json::Json::object()) {
        auto r = fakes::call(table, ctx, name, args);
        EXPECT_TRUE(r) << r.error();
        return r ? *r : json::Json();
    };
    std::vector<jobs::Job> theirs = jobs::default_jobs();
    *app.jobs->lock() = theirs;
    app.link->has_link = app.link->is_online = true;
    app.link->states["jobs"] = jobs::to_json(theirs);

    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    json::Json ran = call("job_run", {{"id", "morning-brief"}});
    ASSERT_TRUE(sent_at(ran, "morning-brief").is_number()) << ran.dump();
    EXPECT_GE(sent_at(ran, "morning-brief").get<std::uint64_t>(), now);
    EXPECT_EQ(sent_at(ran, "night-video"), "нет");
    EXPECT_EQ(sent_at(call("jobs_list"), "morning-brief"), sent_at(ran, "morning-brief"));
    app.link->is_online = false;  // the local list: the run is still out
    EXPECT_EQ(sent_at(call("jobs_list"), "morning-brief"), sent_at(ran, "morning-brief"));

    app.link->is_online = true;
    theirs[0].last = jobs::RunOk{now + 5, 3, "готово"};
    app.link->states["jobs"] = jobs::to_json(theirs);
    EXPECT_EQ(sent_at(call("jobs_list"), "morning-brief"), "нет");
    theirs[0].last = jobs::NeverRun{};  // forgotten for good once it came back
    app.link->states["jobs"] = jobs::to_json(theirs);
    EXPECT_EQ(sent_at(call("jobs_list"), "morning-brief"), "нет");
}

// A mac on the link that answers its job list with nothing readable still takes the run: it is kept with its time
// in the state folder, across a restart, until a list that reads shows an outcome that ended after it was sent.
TEST(JobCommands, ARunSentToAMacWithoutAListIsKeptAcrossARestart) {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    std::vector<jobs::Job> ours = jobs::default_jobs();
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    json::Json first_sent;
    {
        fakes::FakeApp app;
        *app.jobs->lock() = ours;
        AppHandle handle = app.handle();
        cmd::Context ctx{app.state.get(), app.link.get(), app.jobs.get(), &handle};
        cmd::Table table = job_commands(std::chrono::milliseconds(0));
        app.link->has_link = app.link->is_online = true;
        app.link->states["jobs"] = nullptr;  // on the link, no state to tell
        auto ran = fakes::call(table, ctx, "job_run", {{"id", "inbox-sweep"}});
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(app.link->commands, (std::vector<std::pair<std::string, std::string>>{{"job:inbox-sweep", "run"}}));
        first_sent = sent_at(*ran, "inbox-sweep");
        ASSERT_TRUE(first_sent.is_number()) << ran->dump();
        EXPECT_GE(first_sent.get<std::uint64_t>(), now);
        EXPECT_EQ(app.jobs->copy(), ours);  // nothing ran here
    }
    ASSERT_TRUE(std::filesystem::exists(jobs::sent_runs_path()));

    // The next start: the same mark from this machine's list, with the mac away or its list still unreadable.
    fakes::FakeApp app;
    *app.jobs->lock() = ours;
    AppHandle handle = app.handle();
    cmd::Context ctx{app.state.get(), app.link.get(), app.jobs.get(), &handle};
    cmd::Table table = job_commands(std::chrono::milliseconds(0));
    auto list = [&] {
        auto r = fakes::call(table, ctx, "jobs_list", json::Json::object());
        EXPECT_TRUE(r) << r.error();
        return r ? sent_at(*r, "inbox-sweep") : json::Json();
    };
    EXPECT_EQ(list(), first_sent);
    app.link->has_link = app.link->is_online = true;
    app.link->states["jobs"] = "не список";
    EXPECT_EQ(list(), first_sent);

    // A list that reads: an outcome that ended before the run was sent is an older run's; a later one is this run's.
    std::vector<jobs::Job> theirs = ours;
    theirs[3].last = jobs::RunFailed{now - 3600, "старое"};
    app.link->states["jobs"] = jobs::to_json(theirs);
    EXPECT_EQ(list(), first_sent);
    theirs[3].last = jobs::RunOk{first_sent.get<std::uint64_t>() + 2, 2, "разобрано"};
    app.link->states["jobs"] = jobs::to_json(theirs);
    EXPECT_EQ(list(), "нет");
    auto stored = jobs::read_sent_runs(jobs::sent_runs_path());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(stored->empty());
}

// The kept runs' file: what it holds reads back; a file that does not read is neither taken for "nothing sent" nor
// lost, but copied aside before the next save; a job the mac no longer lists has no run to wait for.
TEST(JobCommands, TheSentRunsFileReadsBackAndAnUnreadableOneIsKeptAside) {
    TempDir dir;
    const auto path = dir / "jobs_sent.json";
    {
        jobs::SentRuns runs(path);
        ASSERT_TRUE(runs.mark("a", 100, std::nullopt));
        ASSERT_TRUE(runs.mark("b «ё»\n\"", 200, jobs::LastRun{jobs::RunOk{50, 1, "сказал"}}));
    }
    auto read = jobs::read_sent_runs(path);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (std::map<std::string, jobs::SentRun>{
                         {"a", {100, std::nullopt}}, {"b «ё»\n\"", {200, jobs::LastRun{jobs::RunOk{50, 1, "сказал"}}}}}));

    kv::testing::spit(path, R"({"runs": {"a": {"at": )");
    jobs::SentRuns cut(path);
    jobs::Job a = jobs::default_jobs()[0];
    a.id = "a";
    EXPECT_TRUE(cut.sent_at({a}, false).empty());
    ASSERT_TRUE(cut.mark("c", 300, std::nullopt));
    EXPECT_EQ(kv::testing::slurp(dir / "jobs_sent.json.unreadable"), R"({"runs": {"a": {"at": )");

    jobs::Job c = a;
    c.id = "c";
    EXPECT_EQ(cut.sent_at({c}, false), (std::map<std::string, std::uint64_t>{{"c", 300}}));
    EXPECT_TRUE(cut.sent_at({a}, true).empty());  // the mac lists no job "c"
    EXPECT_TRUE(cut.sent_at({c}, false).empty());
}

TEST(JobCommands, TheLoopStartedBySetupRunsTheApplicationsDueJobs) {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    fakes::FakeApp app;
    jobs::Job due = jobs::default_jobs().at(0);
    due.id = "due";
    due.context.clear();
    due.action.reset();
    due.strong = true;
    due.enabled = true;
    due.schedule = jobs::EveryHours{0};
    *app.jobs->lock() = {due};
    jobs::SchedulerOptions o;
    o.period = std::chrono::milliseconds(1);
    o.ticks = 1;
    start_job_scheduler(app.handle(), o);
    // The loop's one tick ends with the outcome recorded and saved.
    for (int i = 0; i < 2000 && !fs::exists(jobs::jobs_path()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto saved = jobs::load_jobs(jobs::jobs_path());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(jobs::to_json(saved->at(0).last)["said"], "готово");
}

// What makes jobs run here is what the router was built with (the setting, else the runtime's own local agent)
// and the trust list; the page shows its hint from this answer alone.
TEST(JobCommands, TheRunnerNamesTheLocalTierAndThePairing) {
    JobCommands t;
    AppState app{Config::defaults()};
    t.ctx.state = &app;
    const fs::path config = runtime_state_dir(kRuntimeProfile) / "openquobb.json";
    struct Row {
        const char* name;
        std::optional<std::string> setting;
        std::optional<std::string> runtime_config;
        bool paired;
        std::string answer;
    };
    const std::string local_agent = R"({"agents":{"list":[{"id":"local","model":{"primary":"ollama/llama3"}}]}})";
    const std::string cloud_agent = R"({"agents":{"list":[{"id":"local","model":{"primary":"anthropic/x"}}]}})";
    const Row rows[] = {
        {"nothing", std::nullopt, std::nullopt, false, R"({"local_model":null,"paired":false})"},
        {"a cloud model as the runtime's local", std::nullopt, cloud_agent, false, R"({"local_model":null,"paired":false})"},
        {"paired only", std::nullopt, std::nullopt, true, R"({"local_model":null,"paired":true})"},
        {"the setting", "ollama/qwen3.5:9b", std::nullopt, false, R"({"local_model":"ollama/qwen3.5:9b","paired":false})"},
        {"the runtime's", std::nullopt, local_agent, true, R"({"local_model":"ollama/llama3","paired":true})"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(config);
        if (r.runtime_config) kv::testing::spit(config, *r.runtime_config);
        app.brain = std::make_shared<Router>(std::make_shared<fakes::FakeBackend>(), start_tiers(r.setting, kRuntimeProfile));
        t.link.paired = r.paired;
        auto answer = t.call("jobs_runner");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->dump(), r.answer);
    }
    app.brain.reset();  // a state with no router built: no local tier
    t.link.paired = false;
    auto none = t.call("jobs_runner");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->dump(), R"({"local_model":null,"paired":false})");
}

// A quit while a job waits at a gateway that took its ask and never answers, the job run by hand and by the loop:
// the application's quit ends the wait far inside the gateway's own limits, the run is recorded as cut off, and the
// way out's wait for the runs ends with it.
TEST(JobCommands, AQuitEndsARunWaitingAtASilentGatewayAndRecordsItCutOff) {
    for (const bool by_loop : {false, true}) {
        SCOPED_TRACE(by_loop ? "by the loop" : "by hand");
        TempDir dir;
        EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
        fakes::FakeApp app;
        kv::testing::GatewayScript script;
        script.silent = kv::testing::GatewayScript::Silent::asks;
        kv::testing::FakeGateway gateway(script);
        kv::testing::write_runtime_identity(dir / "identity");
        auto identity = load_device_identity(dir / "identity");
        ASSERT_TRUE(identity) << identity.error().message();
        app.state->brain = std::make_shared<Router>(std::make_shared<GatewayBackend>(gateway.port(), std::move(*identity)));
        jobs::Job job = jobs::default_jobs().at(0);
        job.id = "ask";
        job.context.clear();
        job.strong = true;  // the strong tier: no local model is needed
        job.enabled = true;
        job.schedule = jobs::EveryHours{0};
        *app.jobs->lock() = {job};
        AppHandle handle = app.handle();
        cmd::Table table = job_commands(std::chrono::milliseconds(0));
        std::thread by_hand;
        if (by_loop) {
            jobs::SchedulerOptions o;
            o.period = std::chrono::milliseconds(1);
            start_job_scheduler(handle, o);  // ticks for ever but for the quit
        } else {
            by_hand = std::thread([&] {
                cmd::Context ctx{nullptr, nullptr, nullptr, &handle};
                (void)fakes::call(table, ctx, "job_run", {{"id", "ask"}});
            });
        }
        ASSERT_TRUE(kv::testing::eventually([&] {
            for (const auto& f : gateway.frames())
                if (f.raw.find(R"("method":"agent")") != std::string::npos) return true;
            return false;
        })) << "the job never asked the gateway";

        const auto quit_at = std::chrono::steady_clock::now();
        app.state->quitting->store(true);
        auto last = [&] { return jobs::find_job(app.jobs->copy(), "ask")->last; };
        ASSERT_TRUE(kv::testing::eventually([&] { return !std::holds_alternative<jobs::NeverRun>(last()); },
                                            std::chrono::seconds(3)))
            << "the run outlived the quit";
        EXPECT_TRUE(jobs::wait_for_runs_to_end(std::chrono::seconds(3)));
        EXPECT_LT(std::chrono::steady_clock::now() - quit_at, std::chrono::seconds(3));
        if (by_hand.joinable()) by_hand.join();
        const std::vector<jobs::Job> rows = app.jobs->copy();
        const auto* cut = std::get_if<jobs::RunFailed>(&rows.front().last);
        ASSERT_NE(cut, nullptr);
        EXPECT_EQ(cut->error, "прервано: Korvane завершает работу");
        auto saved = jobs::load_jobs(jobs::jobs_path());
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(*saved, app.jobs->copy());
    }
}
