#include "shell/setup.h"

#include <future>

#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "settings/state.h"
#include "fakes.h"
#include "link/channel.h"
#include "telegram/fake_bot_api.h"
#include "testing/testing.h"

using namespace kv;
using namespace std::chrono_literals;
using kv::fakes::Captured;
using kv::testing::EnvGuard;
using kv::fakes::FakeApp;
using kv::testing::TempDir;

namespace {

// The hooks hold the log and the token by shared ownership: the threads and tasks setup starts may end after
// the run itself.
struct SetupRun {
    TempDir dir;
    EnvGuard xdg{"XDG_CONFIG_HOME", (dir / "cfg").string()};
    FakeApp f;
    Captured lines;
    std::shared_ptr<std::optional<std::string>> token = std::make_shared<std::optional<std::string>>("tok");
    Started started{f.state, std::make_shared<BootGuard>()};

    SetupRun() {
        started.guard->path = dir / "boot.json";
        f.state->start_mode = Mode::recorder;
    }
    // As the application's end does: the long loops setup started are stopped and joined. Tasks still hold the
    // application here, so its state, which would join them too, outlives the run.
    ~SetupRun() { f.state->threads->stop_all(); }

    SetupOptions options() {
        SetupOptions o = SetupOptions::standard();
        o.icon_png = "png";
        o.tray_period = 1h;
        o.startup_period = 1h;
        o.refresh_path = [log = f.shared_log] { log->add("path"); };
        o.make_link = [link = f.link](std::shared_ptr<AppState>) { return link; };
        o.make_jobs = [jobs = f.jobs] { return jobs; };
        o.scheduler = [log = f.shared_log](const AppHandle&) { log->add("scheduler"); };
        o.pipeline = [log = f.shared_log](PipelineInput in) { log->add("pipeline " + in.recordings.string()); };
        o.guest_bot.read_secret = [log = f.shared_log, token = token](const std::string& name) {
            log->add("secret " + name);
            return *token;
        };
        o.guest_bot.body = [log = f.shared_log](GuestBotInput in) { log->add("bot " + in.token); };
        o.lines = lines.lines();
        return o;
    }

    std::expected<AppHandle, std::string> setup(std::optional<SetupOptions> o = std::nullopt) {
        return setup_app(f.desktop, started, o ? std::move(*o) : options());
    }
};

std::string exe_path() { return fs::read_symlink("/proc/self/exe").string(); }

}  // namespace

TEST(Setup, RunsItsStepsInOrder) {
    SetupRun r;
    r.f.state->autostart = true;
    r.f.store->requeued = 2;
    bool tray_before_subscribe = false;
    r.f.supervisor->on_subscribe = [&] { tray_before_subscribe = r.f.desktop->has_tray(); };

    ASSERT_TRUE(r.setup());
    // The synchronous steps, in order, by the time setup returns.
    auto sync = r.f.log.all();
    std::vector<std::string> steps;
    for (const auto& s : sync)
        if (s == "subscribe" || s == "watch" || s == "requeue") steps.push_back(s);
    EXPECT_EQ(steps, (std::vector<std::string>{"subscribe", "watch", "requeue"}));
    EXPECT_TRUE(tray_before_subscribe);

    // The spawned tasks and threads.
    for (const char* s : {"scheduler", "link start", "path", "probes", "apply recorder 0", "pipeline /meetings/inbox",
                          "secret GUEST_BOT_TOKEN", "bot tok"}) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(r.f.log.wait_has(s));
    }
    // No component starts before the forwarder's receiver exists.
    EXPECT_LT(r.f.log.index("subscribe"), r.f.log.index("apply recorder 0"));
    EXPECT_EQ(r.lines.get_out(), std::vector<std::string>{"подняты этапы, застрявшие в работе: 2"});
    EXPECT_TRUE(r.lines.get_err().empty());

    auto dlog = r.f.desktop->log();
    EXPECT_EQ(dlog.front(), "shortcut CmdOrCtrl+Shift+Space");
    EXPECT_LT(std::ranges::find(dlog, "create_tray"), std::ranges::find(dlog, "autostart on"));
    auto entry = kv::testing::slurp(r.dir / "cfg" / "autostart" / "korvane.desktop");
    EXPECT_NE(entry.find("\nExec=" + exe_path() + "\n"), std::string::npos) << entry;

    // Saving a new token restarts the bot through the state's hook.
    *r.token = "tok2";
    ASSERT_TRUE(r.f.state->start_guest_bot);
    r.f.state->start_guest_bot();
    EXPECT_TRUE(r.f.log.wait_has("bot tok2"));
}

TEST(Setup, SafeModeSkipsOnlyTheWatcherAndTheModeRestore) {
    SetupRun r;
    r.f.state->safe_mode = "Предыдущие 3 запуска закончились падением.";
    auto entry = r.dir / "cfg" / "autostart" / "korvane.desktop";
    ASSERT_TRUE(autostart_enable_for(entry, "/bin/true"));

    ASSERT_TRUE(r.setup());
    for (const char* s : {"subscribe", "scheduler", "link start", "path", "probes", "requeue", "pipeline /meetings/inbox",
                          "bot tok"}) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(r.f.log.wait_has(s));
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(r.f.log.has("watch"));
    EXPECT_FALSE(r.f.log.has("apply recorder 0"));
    EXPECT_TRUE(r.lines.get_err().empty());
    // `autostart` false: an entry left from an earlier run is removed.
    EXPECT_FALSE(fs::exists(entry));
}

TEST(Setup, WithoutMeetingsDatabaseNoRequeueAndNoPipeline) {
    SetupRun r;
    r.f.state->meetings_db = nullptr;
    ASSERT_TRUE(r.setup());
    ASSERT_TRUE(r.f.log.wait_has("bot tok"));
    ASSERT_TRUE(r.f.log.wait_has("apply recorder 0"));
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(r.f.log.has("requeue"));
    EXPECT_FALSE(r.f.log.has("pipeline /meetings/inbox"));
    EXPECT_TRUE(r.f.log.has("watch"));
    EXPECT_TRUE(r.lines.get_out().empty());
}

TEST(Setup, AFailedRequeueIsReportedAndThePipelineStartsAnyway) {
    SetupRun r;
    r.f.store->requeued = std::unexpected(std::string("база: disk I/O error"));
    ASSERT_TRUE(r.setup());
    ASSERT_TRUE(r.f.log.wait_has("pipeline /meetings/inbox"));
    ASSERT_TRUE(r.f.log.wait_has("apply recorder 0"));
    EXPECT_EQ(r.lines.get_err(), std::vector<std::string>{"не поднять застрявшие этапы: база: disk I/O error"});
}

// A stage taken up before the link's channel is raised would find none and send a node's track to the cloud.
TEST(Setup, MeetingProcessingWaitsForTheLinkStart) {
    for (bool quit_first : {false, true}) {
        SCOPED_TRACE(quit_first ? "quit while the start is held" : "the start ends");
        SetupRun r;
        std::promise<void> release;
        std::shared_future<void> held = release.get_future().share();
        r.f.link->on_start = [held] { held.wait(); };
        ASSERT_TRUE(r.setup());
        ASSERT_TRUE(r.f.log.wait_has("link start"));
        ASSERT_TRUE(r.f.log.wait_has("bot tok"));
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(r.f.log.has("pipeline /meetings/inbox"));
        if (quit_first) {
            // The thread is not stuck behind the start: it ends with the application.
            r.f.state->threads->stop_all();
            EXPECT_EQ(r.f.state->threads->running(), 0u);
            release.set_value();
            EXPECT_FALSE(r.f.log.has("pipeline /meetings/inbox"));
        } else {
            release.set_value();
            ASSERT_TRUE(r.f.log.wait_has("pipeline /meetings/inbox"));
        }
    }
}

TEST(Setup, TrayFailureEndsSetupBeforeAnythingElse) {
    SetupRun r;
    r.f.desktop->fail("create_tray");
    auto app = r.setup();
    ASSERT_FALSE(app);
    EXPECT_NE(app.error().find("значок в трее не создался"), std::string::npos);
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(r.f.log.all().empty());
    auto dlog = r.f.desktop->log();
    EXPECT_EQ(std::ranges::count(dlog, "autostart off"), 0);
}

TEST(Setup, TheHandlersTheDesktopKeepsDoNotKeepTheApplicationAlive) {
    std::weak_ptr<RecordingDesktop> desktop;
    std::weak_ptr<AppState> state;
    {
        SetupRun r;
        // Ends setup after the handlers are in place and before any task that holds the application starts.
        r.f.desktop->fail("create_tray");
        desktop = r.f.desktop;
        state = r.f.state;
        ASSERT_FALSE(r.setup());
    }
    EXPECT_TRUE(desktop.expired());
    EXPECT_TRUE(state.expired());
}

TEST(Setup, CloseHidesMainAndQuitOrTerminateExitsCleanlyAndDisarmsTheGuard) {
    for (bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "terminate" : "tray quit");
        SetupRun r;
        r.started.guard->state.consecutive_failures = 2;
        r.started.guard->state.last_error = "упала";
        r.f.desktop->add_window("main", RecordingDesktop::Window{true, true});
        ASSERT_TRUE(r.setup());
        ASSERT_TRUE(r.f.log.wait_has("apply recorder 0"));

        EXPECT_FALSE(r.f.desktop->request_close("main"));
        EXPECT_FALSE(r.f.desktop->window("main")->visible);

        if (by_signal)
            ASSERT_TRUE(r.f.desktop->terminate());
        else
            ASSERT_TRUE(r.f.desktop->click_tray("quit"));
        ASSERT_EQ(r.f.desktop->wait_exit(5s), 0);
        EXPECT_LT(r.f.log.index("recorder shutdown"), r.f.log.index("stop_all end"));
        EXPECT_EQ(r.started.guard->state.consecutive_failures, 0u);
        auto saved = BootState::load(r.started.guard->path);
        EXPECT_EQ(saved.consecutive_failures, 0u);
        EXPECT_EQ(saved.last_error, std::nullopt);
    }
}

TEST(Setup, TheLongThreadsEndAndAreJoinedWhenTheApplicationEnds) {
    SetupRun r;
    SetupOptions o = r.options();
    o.pipeline = [log = r.f.shared_log](PipelineInput in) {
        log->add("pipeline up");
        pipeline_thread(std::move(in), 2ms);
        log->add("pipeline ended");
    };
    o.guest_bot.body = [log = r.f.shared_log](GuestBotInput in) {
        log->add("bot up");
        while (!in.stop->load()) std::this_thread::sleep_for(2ms);
        log->add("bot ended");
    };
    ASSERT_TRUE(r.setup(std::move(o)));
    ASSERT_TRUE(r.f.log.wait_has("pipeline up"));
    ASSERT_TRUE(r.f.log.wait_has("bot up"));
    // A restart replaces the bot; the replaced one ends on its own.
    r.f.state->start_guest_bot();
    ASSERT_TRUE(r.f.log.wait_for([&] { return r.f.log.count("bot up") == 2 && r.f.log.has("bot ended"); }));
    // The replaced bot's thread has logged its end; it is counted out once it has let go of what it held.
    for (int i = 0; i < 500 && r.f.state->threads->running() != 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(r.f.state->threads->running(), 2u);

    ASSERT_TRUE(r.f.desktop->click_tray("quit"));
    ASSERT_EQ(r.f.desktop->wait_exit(5s), 0);
    // Joined by the time the loop has ended: nothing of theirs runs past the application.
    EXPECT_TRUE(r.f.log.has("pipeline ended"));
    EXPECT_EQ(r.f.log.count("bot ended"), 2u);
    EXPECT_EQ(r.f.state->threads->running(), 0u);
}

// The exit bound is armed as the exit handler begins, so the end of the long threads is bounded too; the quit
// flag of the commands' paid waits is set before the threads are stopped.
TEST(Setup, TheExitBoundStartsBeforeTheLongThreadsEndAndTheQuitFlagIsSetFirst) {
    SetupRun r;
    SetupOptions o = r.options();
    o.exit_begins = [log = r.f.shared_log, quitting = r.f.state->quitting](int code) {
        log->add("bound " + std::to_string(code) + (quitting->load() ? " quitting" : ""));
    };
    o.guest_bot.body = [log = r.f.shared_log, quitting = r.f.state->quitting](GuestBotInput in) {
        log->add("bot up");
        while (!in.stop->load()) std::this_thread::sleep_for(2ms);
        log->add(std::string("bot ended") + (quitting->load() ? " quitting" : ""));
    };
    ASSERT_TRUE(r.setup(std::move(o)));
    ASSERT_TRUE(r.f.log.wait_has("bot up"));
    ASSERT_TRUE(r.f.desktop->click_tray("quit"));
    ASSERT_EQ(r.f.desktop->wait_exit(5s), 0);
    ASSERT_TRUE(r.f.log.has("bound 0"));
    ASSERT_TRUE(r.f.log.has("bot ended quitting"));
    EXPECT_LT(r.f.log.index("bound 0"), r.f.log.index("bot ended quitting"));
}

TEST(GuestBot, FollowsTheTokenAndTheMode) {
    struct Row {
        const char* name;
        std::optional<std::string> token;
        Mode mode;
        bool old_stopped;
        bool starts;
    };
    const Row rows[] = {
        {"no token", std::nullopt, Mode::recorder, true, false},
        {"blank token", std::string(" \t "), Mode::recorder, true, false},
        {"node mode", std::string("tok"), Mode::node, true, false},
        {"recorder mode", std::string(" tok "), Mode::recorder, true, true},
        {"standalone mode", std::string("tok"), Mode::standalone, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Config c = Config::defaults();
        c.mode = row.mode;
        FakeApp f(c);
        GuestBotSlot slot;
        StopFlag old = make_stop_flag();
        slot.flag = old;
        GuestBotHooks hooks;
        hooks.read_secret = [&](const std::string& name) {
            EXPECT_EQ(name, "GUEST_BOT_TOKEN");
            return row.token;
        };
        std::shared_ptr<PollOutcome> told;
        hooks.body = [log = f.shared_log, &told](GuestBotInput in) {
            told = in.outcome;
            // Its flag is clear when it starts: the name only matches then.
            log->add("bot [" + in.token + "]" + (in.stop->load() ? " stopped" : ""));
        };
        // The outcome of an earlier bot never stands for what happens now.
        auto earlier = std::make_shared<PollOutcome>();
        earlier->reached();
        slot.outcome = earlier;

        start_guest_bot(f.handle(), hooks, slot);

        EXPECT_EQ(old->load(), row.old_stopped);
        if (row.starts) {
            ASSERT_TRUE(f.log.wait_has("bot [" + *row.token + "]"));
            ASSERT_TRUE(slot.flag);
            EXPECT_NE(*slot.flag, old);
            EXPECT_FALSE((*slot.flag)->load());
            // The new bot tells its polls where the screen reads them, starting from none.
            ASSERT_TRUE(slot.outcome);
            EXPECT_EQ(told, slot.outcome);
            EXPECT_EQ(slot.outcome->view().kind, PollOutcome::Kind::waiting);
        } else {
            EXPECT_FALSE(slot.outcome);
            std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(f.log.all().empty());
            if (row.old_stopped)
                EXPECT_FALSE(slot.flag);
            else
                EXPECT_EQ(slot.flag, std::optional<StopFlag>(old));
        }
        f.state->threads->stop_all();
    }
}

TEST(GuestBot, TheThreadPollsWithTheTokenAndEndsOnItsFlagDuringALongPoll) {
    TempDir tmp;
    EnvGuard state{"KORVANE_STATE_DIR", (tmp / "state").string()};
    kv::testing::FakeBotApi api;
    EnvGuard url{"KORVANE_TELEGRAM_URL", api.base()};
    api.answer(401, R"({"ok":false,"description":"Unauthorized"})");
    // Then every poll is held far longer than the test waits: only the flag can end it.
    api.set_handler([](const kv::testing::RecordedRequest&) {
        return kv::testing::FakeResponse{200, {}, R"({"ok":true,"result":[]})", std::chrono::minutes(10)};
    });
    FakeApp f;
    auto flag = make_stop_flag();
    ::testing::internal::CaptureStderr();
    std::thread t([&] { guest_bot_thread(GuestBotInput{f.handle(), "123456:AAbbCCddEEffGGhhIIjjKKll", flag}, 1ms); });
    ASSERT_TRUE(api.wait_for_calls(2));
    flag->store(true);
    t.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    auto calls = api.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].token, "123456:AAbbCCddEEffGGhhIIjjKKll");
    EXPECT_EQ(calls[0].request.query, "offset=0&timeout=50");
    EXPECT_EQ(err.substr(0, err.find('\n')), "гостевой бот: телеграм ответил 401 (не авторизован): Unauthorized");
}

TEST(PeerHook, LooksTheChannelUpInTheLinkOnEveryCall) {
    FakeApp f;
    TempDir tmp;
    linkrt::BrainHookOptions o;
    o.state_dir = tmp.path();
    o.ffmpeg = tmp / "no-ffmpeg";
    o.transcribe_wait = 100ms;
    auto hook = make_peer_hook(f.handle(), o);
    fs::path track = tmp / "system.16k.wav";
    kv::testing::spit(track, "audio");
    processing::MeetingSummary meeting{"1741338300", 1741338300, "Смета", "# Смета", "[a] b"};
    // No brain paired: the cloud takes the track, and the meeting is not handed over.
    EXPECT_EQ(hook->transcribe(track), processing::PeerTranscription::no_peer());
    EXPECT_EQ(hook->remember(meeting), processing::RememberOutcome::no_peer());

    // Paired later, the brain away: the same hook puts the track into the channel's outbox and waits in vain.
    auto queue = link::Queue::open(tmp / "queue");
    ASSERT_TRUE(queue);
    link::LinkKey key = link::signing_key_from_seed(link::Bytes32{1});
    f.link->link_channel = link::LinkChannel::make(std::move(*queue), key,
                                                   link::Device{"N", key.public_key(), link::DeviceRole::Node},
                                                   link::signing_key_from_seed(link::Bytes32{2}).public_key());
    EXPECT_EQ(hook->transcribe(track), processing::PeerTranscription::queued());
    EXPECT_EQ(hook->remember(meeting), processing::RememberOutcome::unreachable());
    auto kinds = block_on([](link::LinkChannel* c) -> Task<std::vector<std::string>> {
        auto q = co_await c->queue.lock();
        std::vector<std::string> out;
        for (const auto& i : q->items()) out.push_back(i.kind);
        co_return out;
    }(f.link->link_channel.get()));
    EXPECT_EQ(kinds, (std::vector<std::string>{"artifact.offer", "transcribe"}));
}
