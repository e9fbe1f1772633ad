#include "shell/background.h"

#include <gtest/gtest.h>

#include "fakes.h"

using namespace kv;
using namespace std::chrono_literals;
using kv::fakes::Captured;
using kv::fakes::FakeApp;

namespace {

struct StartupRun {
    FakeApp f;
    Captured lines;
    std::atomic<int> path_refreshes = 0;
    TaskHandle task;

    void start(std::optional<Mode> start_mode, bool safe, Duration period) {
        StartupInput in{f.handle(), f.supervisor, {Manifest{"a", {}}, Manifest{"b", {}}}, start_mode, safe};
        StartupOptions opt{period, [this] { ++path_refreshes; }, lines.lines()};
        task = spawn(startup_task(std::move(in), std::move(opt)), "startup-test");
    }
    ~StartupRun() { kv::fakes::stop_task(task); }
};

Config with_mode(Mode m, std::vector<std::string> allow_from = {}) {
    Config c = Config::defaults();
    c.mode = m;
    c.telegram_allow_from = std::move(allow_from);
    return c;
}

}  // namespace

TEST(StartupTask, RestoresTheModeOnlyOutsideSafeModeAndAfterSetup) {
    struct Row {
        const char* name;
        std::optional<Mode> start_mode;
        bool safe;
        bool applies;
    };
    const Row rows[] = {
        {"configured", Mode::standalone, false, true},
        {"safe mode", Mode::standalone, true, false},
        {"first-run setup not finished", std::nullopt, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StartupRun r;
        r.start(row.start_mode, row.safe, 1h);
        ASSERT_TRUE(r.f.log.wait_has("probes"));
        if (row.applies) {
            ASSERT_TRUE(r.f.log.wait_has("apply standalone 2"));
        }
        std::this_thread::sleep_for(30ms);
        std::vector<std::string> expected = {"probes"};
        if (row.applies) expected.push_back("apply standalone 2");
        EXPECT_EQ(r.f.log.all(), expected);
        EXPECT_EQ(r.path_refreshes, 1);
        EXPECT_TRUE(r.lines.get_err().empty());
    }
}

TEST(StartupTask, AFailedRestoreIsOneLineAndTheLoopGoesOn) {
    StartupRun r;
    r.f.supervisor->apply_error = "компонент x не запустился";
    r.start(Mode::recorder, false, 20ms);
    ASSERT_TRUE(r.f.log.wait_for([&] { return r.f.log.count("probes") >= 3; }));
    EXPECT_EQ(r.lines.get_err(), std::vector<std::string>{"не поднять режим при старте: компонент x не запустился"});
}

TEST(StartupTask, LoopRefreshesEveryPeriodAndPushesGuestsUntilTheMacAnswers) {
    StartupRun r;
    r.f.state = std::make_shared<AppState>(with_mode(Mode::node, {"111", "222"}));
    r.f.state->supervisor = r.f.supervisor;
    r.f.link->answers = {std::nullopt, std::nullopt, std::string("ок, 2 гостя")};
    auto begun = std::chrono::steady_clock::now();
    r.start(std::nullopt, false, 30ms);

    ASSERT_TRUE(r.f.log.wait_for([&] { return r.f.log.count("guests 2") >= 3; }));
    // No pass comes before its period: three pushes need three periods.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 90ms);
    ASSERT_TRUE(r.f.log.wait_for([&] { return !r.lines.get_out().empty(); }));
    EXPECT_EQ(r.lines.get_out(), std::vector<std::string>{"гости на мак при запуске: ок, 2 гостя"});

    // After the answer only PATH and the probes are refreshed.
    auto probes = r.f.log.count("probes");
    ASSERT_TRUE(r.f.log.wait_for([&] { return r.f.log.count("probes") >= probes + 3; }));
    EXPECT_EQ(r.f.log.count("guests 2"), 3u);
    EXPECT_GE(r.path_refreshes, static_cast<int>(probes + 3));
    EXPECT_EQ(r.lines.get_out().size(), 1u);
}

TEST(StartupTask, NodeWithoutGuestsSendsNothingUntilGuestsAppear) {
    StartupRun r;
    r.f.state = std::make_shared<AppState>(with_mode(Mode::node));
    r.f.state->supervisor = r.f.supervisor;
    r.f.link->answers = {std::string("ок")};
    r.start(std::nullopt, false, 20ms);
    ASSERT_TRUE(r.f.log.wait_for([&] { return r.f.log.count("probes") >= 4; }));
    EXPECT_EQ(r.f.log.count("guests 1"), 0u);

    r.f.state->config.lock()->telegram_allow_from = {"333"};
    ASSERT_TRUE(r.f.log.wait_has("guests 1"));
    ASSERT_TRUE(r.f.log.wait_for([&] { return !r.lines.get_out().empty(); }));
    EXPECT_EQ(r.lines.get_out(), std::vector<std::string>{"гости на мак при запуске: ок"});
}

TEST(StartupTask, OtherModesNeverPush) {
    StartupRun r;
    r.f.state = std::make_shared<AppState>(with_mode(Mode::recorder, {"111"}));
    r.f.state->supervisor = r.f.supervisor;
    r.start(std::nullopt, false, 10ms);
    ASSERT_TRUE(r.f.log.wait_for([&] { return r.f.log.count("probes") >= 5; }));
    EXPECT_EQ(r.f.log.count("guests 1"), 0u);
}

TEST(EventForwarder, ForwardsEveryMessageAsItsJson) {
    FakeApp f;
    Captured lines;
    auto task = spawn(event_forwarder(f.handle(), f.supervisor->events.subscribe(), lines.lines()));
    json::Json status = {{"type", "status"}, {"id", "whisper"}, {"status", {{"state", "running"}}}};
    json::Json log = {{"type", "log"}, {"id", "whisper"}, {"line", {{"stream", "stdout"}, {"text", "hi"}, {"at_ms", 1}}}};
    f.desktop->fail("emit");
    f.supervisor->events.send(log);
    ASSERT_TRUE(f.desktop->wait_log([](const auto& l) { return !l.empty(); }, 5s));
    // A failed emit is dropped; the next messages go through.
    f.desktop->recover("emit");
    f.supervisor->events.send(status);
    f.supervisor->events.send(log);
    ASSERT_TRUE(f.desktop->wait_log([](const auto& l) { return l.size() >= 3; }, 5s));
    auto emitted = f.desktop->emitted();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].event, "korvane://event");
    EXPECT_EQ(emitted[0].payload, status);
    EXPECT_EQ(emitted[1].payload, log);
    EXPECT_TRUE(lines.get_err().empty());
    kv::fakes::stop_task(task);
}

TEST(EventForwarder, ABurstBeyondTheChannelsRoomDoesNotEndForwarding) {
    FakeApp f;
    Captured lines;
    auto rx = f.supervisor->events.subscribe();
    // More messages than the channel holds arrive before the forwarder takes any.
    for (int i = 0; i < 300; ++i)
        f.supervisor->events.send(json::Json{{"type", "log"}, {"id", "x"}, {"line", {{"text", std::to_string(i)}}}});
    auto task = spawn(event_forwarder(f.handle(), std::move(rx), lines.lines()));

    json::Json later = {{"type", "status"}, {"id", "x"}, {"status", {{"state", "failed"}, {"reason", "упал"}}}};
    ASSERT_TRUE(f.desktop->wait_log([](const auto& l) { return l.size() >= kSupervisorEventRoom; }, 5s));
    f.supervisor->events.send(later);
    ASSERT_TRUE(f.desktop->wait_log(
        [&](const auto& l) { return std::ranges::count(l, "emit korvane://event " + later.dump()) == 1; }, 5s));
    // The oldest messages were lost, the newest 256 of the burst were forwarded, and the loss was reported.
    auto emitted = f.desktop->emitted();
    ASSERT_EQ(emitted.size(), kSupervisorEventRoom + 1);
    EXPECT_EQ(emitted.front().payload["line"]["text"], "44");
    EXPECT_EQ(lines.get_err(), std::vector<std::string>{"события компонентов пропущены: 44"});
    EXPECT_FALSE(task.is_finished());
    kv::fakes::stop_task(task);
}

TEST(EventForwarder, EndsWhenTheChannelCloses) {
    FakeApp f;
    auto channel = std::make_unique<Broadcast<SupervisorEvent>>(kSupervisorEventRoom);
    auto task = spawn(event_forwarder(f.handle(), channel->subscribe(), Lines{[](auto&) {}, [](auto&) {}}));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(task.is_finished());
    channel.reset();
    for (int i = 0; i < 200 && !task.is_finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(task.is_finished());
}

TEST(TrayStatus, Lines) {
    EXPECT_EQ(link_status_line(std::nullopt), "Связь: мак не сопряжён");
    EXPECT_EQ(link_status_line("на связи"), "Связь: на связи");
}
