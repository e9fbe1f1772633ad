// The supervisor's run loop, start and stop against real processes (sh, sleep, korvane-test-child), on a short
// time scale and a clock the tests move by hand.
#include "supervisor/component_supervisor.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "platform/system.h"
#include "supervisor/install_probes.h"
#include "testing/testing.h"
#include "fixture.h"

using namespace kv;
using namespace std::chrono;
using State = ComponentStatus::State;
using namespace kv::supervisor_testing;


TEST(SupervisorRecords, EventsAreByteExact) {
    EXPECT_EQ(status_event_json("whisper", ComponentStatus::failed("x не запускается: \"нет\"")).dump(),
              R"({"type":"status","id":"whisper","status":{"state":"failed","reason":"x не запускается: \"нет\""}})");
    // The system's English text at the end of a reason reads Russian where the page gets it.
    EXPECT_EQ(status_json(ComponentStatus::failed("x не запускается: No such file or directory (os error 2)")).dump(),
              R"({"state":"failed","reason":"x не запускается: файла нет"})");
    EXPECT_EQ(status_json(ComponentStatus::unhealthy("порт 127.0.0.1:5 не отвечает: Connection refused (os error 111)")).dump(),
              R"({"state":"unhealthy","reason":"порт 127.0.0.1:5 не отвечает: соединение отклонено"})");
    EXPECT_EQ(status_event_json("a", ComponentStatus::of(State::not_installed)).dump(),
              R"({"type":"status","id":"a","status":{"state":"not-installed"}})");
    LogLine line{LogStream::stderr_, "boom\r", 1700000000123};
    EXPECT_EQ(log_event_json("a", line).dump(),
              R"({"type":"log","id":"a","line":{"stream":"stderr","text":"boom\r","at_ms":1700000000123}})");
    EXPECT_EQ(ComponentStatus::failed("a"), ComponentStatus::failed("a"));
    EXPECT_NE(ComponentStatus::failed("a"), ComponentStatus::failed("b"));
    EXPECT_NE(ComponentStatus::failed("a"), ComponentStatus::unhealthy("a"));
}

TEST(SupervisorRecords, TheRingKeepsTheLast500LinesInOrder) {
    LogRing ring;
    std::uint64_t last = 0;
    for (int i = 1; i <= 501; ++i) {
        auto stored = ring.push(LogStream::stdout_, std::to_string(i));
        EXPECT_GE(stored.at_ms, last);
        last = stored.at_ms;
    }
    auto lines = ring.lines();
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front().text, "2");
    EXPECT_EQ(lines.back().text, "501");
}

TEST(SupervisorPorts, ThePortOfATcpCheck) {
    struct Case {
        std::string addr;
        std::optional<std::uint16_t> port;
    } cases[] = {{"127.0.0.1:8080", 8080}, {"[::1]:11434", 11434}, {"8080", 8080}, {"host:", std::nullopt},
                 {"localhost", std::nullopt}, {"h:08080", std::nullopt}, {"h:0", 0}, {"h:65536", std::nullopt},
                 {"h:+80", std::nullopt}, {"h:８０", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        Manifest m = shell("s", "true");
        m.health = HealthTcp{c.addr};
        EXPECT_EQ(service_port(m), c.port);
    }
    Manifest http = shell("s", "true");
    http.health = HealthHttp{"http://127.0.0.1:8080/"};
    EXPECT_EQ(service_port(http), std::nullopt);
}

// Exits 0, 1 and 3 under the three policies: what is logged, the status, and whether a restart follows.
TEST(SupervisorRunLoop, RestartPolicies) {
    struct Case {
        RestartPolicy policy;
        int code;
        std::string line;  // the line after "запущен (pid …)"
        ComponentStatus status;
        bool restarts;
    } cases[] = {
        {RestartPolicy::on_failure, 0, "завершился штатно", ComponentStatus::of(State::stopped), false},
        {RestartPolicy::on_failure, 1, "прожил 0 с, перезапуск через 5000 с", ComponentStatus::unhealthy("процесс упал с кодом 1"), true},
        {RestartPolicy::always, 0, "прожил 0 с, перезапуск через 5000 с", ComponentStatus::unhealthy("процесс упал с кодом 0"), true},
        {RestartPolicy::never, 3, "завершился, перезапуск выключен", ComponentStatus::of(State::stopped), false},
        {RestartPolicy::always, 3, "прожил 0 с, перезапуск через 5000 с", ComponentStatus::unhealthy("процесс упал с кодом 3"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", restart_policy_name(c.policy), c.code));
        // A long first pause keeps a restarting service in it while the test looks.
        Fixture f({shell("s", fmt::format("exit {}", c.code), c.policy)}, [](SupervisorTiming& t) {
            t.backoff_first_s = 5000;
            t.backoff_max_s = 5000;
        });
        std::vector<ComponentStatus> events;
        auto rx = f.sv->subscribe();
        ASSERT_TRUE(f.sv->start("s").has_value());
        ASSERT_TRUE(f.wait([&] { return f.lines("s").size() >= 3; }));
        auto lines = f.lines("s");
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "запускаю");
        EXPECT_TRUE(lines[1].starts_with("запущен (pid ")) << lines[1];
        EXPECT_EQ(lines[2], c.line);
        ASSERT_TRUE(f.wait([&] { return f.state("s").status == c.status; }));
        auto s = f.state("s");
        EXPECT_EQ(s.restarts, c.restarts ? 1u : 0u);
        EXPECT_EQ(s.active, c.restarts);
        EXPECT_EQ(s.pid, std::nullopt);
        // Each change once, in order: starting, running, then the end (its event leaves after the status is stored).
        std::vector<std::string> states;
        auto drain = [&] {
            while (auto e = rx.try_recv())
                if ((*e)->at("type") == "status") states.push_back((*e)->at("status").dump());
            return states.size() >= 3;
        };
        EXPECT_TRUE(f.wait(drain));
        drain();
        ASSERT_EQ(states.size(), 3u);
        EXPECT_EQ(states[0], R"({"state":"starting"})");
        EXPECT_EQ(states[1], R"({"state":"running"})");
        EXPECT_EQ(states[2], status_json(c.status).dump());
    }
}

// Whoever learns of the last status of a run may start the service again at once: by the time the status is
// stored, the start that ended is no longer in force, so the new start is not taken for a repeated one.
TEST(SupervisorRunLoop, AStartAsSoonAsTheLastStatusIsStoredStartsAgain) {
    for (auto policy : {RestartPolicy::on_failure, RestartPolicy::never}) {
        SCOPED_TRACE(restart_policy_name(policy));
        Fixture f({shell("s", "exit 0", policy)});
        std::atomic<int> restarted = 0;
        f.sv->on_stored = [&](const std::string& id) {
            // Called between the store and the event, no lock held: the moment a listener could act.
            if (f.state(id).status != ComponentStatus::of(State::stopped) || restarted++ != 0) return;
            EXPECT_TRUE(f.sv->start(id).has_value());
        };
        ASSERT_TRUE(f.sv->start("s").has_value());
        ASSERT_TRUE(f.wait([&] { return f.count("s", "запускаю") == 2 && !f.state("s").active; }, 10s))
            << f.count("s", "запускаю") << " starts";
        f.sv->on_stored = nullptr;
        EXPECT_EQ(f.state("s").status, ComponentStatus::of(State::stopped));
    }
}

TEST(SupervisorTiming, CountsOfSecondsSaturate) {
    SupervisorTiming t;
    constexpr auto year = std::chrono::hours(24 * 365);
    struct Case {
        std::uint64_t n;
        bool huge;  // at least fifty years
    } cases[] = {{0, false}, {1, false}, {60, false}, {10'000'000'000ull, true}, {1ull << 63, true},
                 {std::numeric_limits<std::uint64_t>::max(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        auto d = t.seconds(c.n);
        EXPECT_GE(d, steady_clock::duration::zero());
        if (c.huge) EXPECT_GE(d, 50 * year);
        else EXPECT_EQ(d, std::chrono::seconds(c.n));
        // Still a wait that can be added to the clock.
        EXPECT_GT(steady_clock::now() + d, steady_clock::now());
    }
    t.second = 2ms;
    EXPECT_EQ(t.seconds(3), 6ms);
    EXPECT_GE(t.seconds(std::numeric_limits<std::uint64_t>::max()), 50 * year);
}

// Pauses of 1, 2, 4 … 60, 60 s after crashes at once; a run of 75 s sets them back to 1.
TEST(SupervisorRunLoop, BackOffDoublesToSixtyAndALongRunResetsIt) {
    kv::testing::TempDir dir;
    // The ninth run waits for the test's word, so the test can let 75 s pass on the hand clock meanwhile.
    Manifest m = shell("s",
                       "n=$(cat count 2>/dev/null || echo 0); n=$((n+1)); echo $n > count; "
                       "if [ $n -eq 9 ]; then while [ ! -e go ]; do sleep 0.01; done; fi; exit 1");
    m.start->cwd = dir.path().string();
    Fixture f({m}, [](SupervisorTiming& t) { t.second = 1ms; });
    ASSERT_TRUE(f.sv->start("s").has_value());
    ASSERT_TRUE(f.wait([&] { return f.count("s", "запущен") == 9; }));
    f.clock.advance(75 * f.sv->timing().second);
    kv::testing::spit(dir / "go", "");
    ASSERT_TRUE(f.wait([&] { return f.count("s", "прожил") >= 9; }));
    f.sv->stop("s");
    std::vector<std::string> pauses;
    for (const auto& l : f.lines("s"))
        if (l.starts_with("прожил")) pauses.push_back(l);
    ASSERT_GE(pauses.size(), 9u);
    const char* want[] = {"прожил 0 с, перезапуск через 1 с",  "прожил 0 с, перезапуск через 2 с",
                          "прожил 0 с, перезапуск через 4 с",  "прожил 0 с, перезапуск через 8 с",
                          "прожил 0 с, перезапуск через 16 с", "прожил 0 с, перезапуск через 32 с",
                          "прожил 0 с, перезапуск через 60 с", "прожил 0 с, перезапуск через 60 с",
                          "прожил 75 с, перезапуск через 1 с"};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(pauses[i], want[i]);
    EXPECT_GE(f.state("s").restarts, 9u);
}

// A port held by somebody else: nine waits, then "failed" and the long pause, then the count starts again.
TEST(SupervisorRunLoop, APortHeldByAForeignListener) {
    Listener foreign;
    ASSERT_NE(foreign.port, 0);
    std::string addr = fmt::format("127.0.0.1:{}", foreign.port);
    Manifest m = shell("s", "exit 0");
    m.health = HealthTcp{addr, 1000};
    Fixture f({m});
    auto rx = f.sv->subscribe();
    ASSERT_TRUE(f.sv->start("s").has_value());
    ASSERT_TRUE(f.wait([&] { return f.count("s", addr + " ещё занят") >= 10; }));
    auto lines = f.lines("s");
    ASSERT_GE(lines.size(), 11u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(lines[i], fmt::format("{} ещё занят, пробую снова ({} из 10)", addr, i + 1));
    EXPECT_EQ(lines[9], fmt::format("не запускаю: {} держит кто-то чужой", addr));
    EXPECT_EQ(lines[10], fmt::format("{} ещё занят, пробую снова (1 из 10)", addr));
    EXPECT_EQ(f.count("s", "запускаю"), 0u);
    std::vector<std::string> states;
    while (auto e = rx.try_recv())
        if ((*e)->at("type") == "status") states.push_back((*e)->at("status").dump());
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], status_json(ComponentStatus::unhealthy("жду, пока освободится " + addr)).dump());
    EXPECT_EQ(states[1],
              status_json(ComponentStatus::failed(fmt::format(
                              "порт {} занят другим процессом — похоже, остался от прошлого запуска", addr)))
                  .dump());
    // The listener is this test process: a stop never ends the application itself.
    ASSERT_TRUE(f.sv->stop("s").has_value());
    EXPECT_EQ(f.state("s").status, ComponentStatus::of(State::stopped));
}

TEST(SupervisorRunLoop, AMissingProgramFailsWithTheSystemTextInRussian) {
    Fixture f({service("s", "korvane-no-such-program", {})});
    ASSERT_TRUE(f.sv->start("s").has_value());
    auto want = ComponentStatus::failed("korvane-no-such-program не запускается: файла нет");
    ASSERT_TRUE(f.wait([&] { return f.state("s").status == want; }));
    ASSERT_TRUE(f.sv->settle(10s));
    EXPECT_EQ(f.lines("s"), (std::vector<std::string>{"запускаю", "не запускается: файла нет"}));
    EXPECT_FALSE(f.state("s").active);
    // A later start tries again.
    ASSERT_TRUE(f.sv->start("s").has_value());
    ASSERT_TRUE(f.wait([&] { return f.count("s", "не запускается") == 2; }));
}

// The README's sample manifest names its program through {runtime}: the reason names the file looked for.
TEST(SupervisorRunLoop, AFailedStartNamesTheProgramWithItsPlaceholdersFilled) {
    kv::testing::TempDir dir;
    Fixture f({service("s", "{runtime}/models/serve", {})}, {}, {{"runtime", dir.path().string()}});
    ASSERT_TRUE(f.sv->start("s").has_value());
    auto want = ComponentStatus::failed((dir / "models" / "serve").string() + " не запускается: файла нет");
    ASSERT_TRUE(f.wait([&] { return f.state("s").status == want; })) << f.state("s").status.reason;
    ASSERT_TRUE(f.sv->settle(10s));
}

// Output lines in order, line ends removed as they should be, a bad byte replaced and the reading going on.
TEST(SupervisorRunLoop, OutputLinesReachTheRing) {
    Fixture f({service("s", test_child(),
                       {"--out", "a\\r\\nb\\n\\nc\\rd\\n", "--err", "bad \\xff\\n", "--err", "after\\n", "--out",
                        "last\\r"},
                       RestartPolicy::never)});
    ASSERT_TRUE(f.sv->start("s").has_value());
    ASSERT_TRUE(f.wait([&] { return f.lines("s", "stdout").size() == 5 && f.lines("s", "stderr").size() == 2; }))
        << f.sv->logs("s").value().dump();
    EXPECT_EQ(f.lines("s", "stdout"), (std::vector<std::string>{"a", "b", "", "c\rd", "last\r"}));
    EXPECT_EQ(f.lines("s", "stderr"), (std::vector<std::string>{"bad \xEF\xBF\xBD", "after"}));
    // The supervisor's own lines of the start come before the child's.
    auto all = f.sv->logs("s").value();
    EXPECT_EQ(all[0]["text"], "запускаю");
    EXPECT_TRUE(all[1]["text"].get<std::string>().starts_with("запущен"));
}

TEST(SupervisorStop, DuringARunKillsTheChildAndItsGrandchild) {
    kv::testing::TempDir dir;
    Fixture f({service("s", test_child(),
                       {"--grandchild", "--pid-file", (dir / "grand").string(), "--sleep", "60000", "--then",
                        "--sleep", "60000"})});
    ASSERT_TRUE(f.sv->start("s").has_value());
    ASSERT_TRUE(f.wait([&] { return read_pid(dir / "grand") != 0 && f.state("s").pid; }));
    auto pid = *f.state("s").pid;
    auto grand = read_pid(dir / "grand");
    ASSERT_TRUE(alive(pid));
    ASSERT_TRUE(alive(grand));
    ASSERT_TRUE(f.sv->stop("s").has_value());
    EXPECT_FALSE(alive(pid));
    EXPECT_TRUE(f.wait([&] { return !alive(grand); }, 5s));
    ASSERT_TRUE(f.sv->settle(10s));
    auto s = f.state("s");
    EXPECT_EQ(s.status, ComponentStatus::of(State::stopped));
    EXPECT_EQ(s.restarts, 0u);
    EXPECT_EQ(s.pid, std::nullopt);
    EXPECT_EQ(f.lines("s").back(), "останавливаю");
}

// A stop during a long pause ends the loop at once; a start right after a stop leaves one loop and one child.
TEST(SupervisorStop, DuringAPauseAndStopPlusStart) {
    kv::testing::TempDir dir;
    Manifest crash = shell("crash", "exit 1");
    Manifest sleeper = shell("sleeper", "echo $$ >> pids; exec sleep 60");
    sleeper.start->cwd = dir.path().string();
    Fixture f({crash, sleeper}, [](SupervisorTiming& t) { t.backoff_first_s = 1'000'000; });

    ASSERT_TRUE(f.sv->start("crash").has_value());
    ASSERT_TRUE(f.wait([&] { return f.count("crash", "прожил") == 1; }));
    ASSERT_TRUE(f.sv->stop("crash").has_value());
    ASSERT_TRUE(f.sv->settle(10s));
    EXPECT_EQ(f.state("crash").status, ComponentStatus::of(State::stopped));
    EXPECT_EQ(f.count("crash", "запускаю"), 1u);

    // Stop and start in the middle of a pause, then stop and start a running one.
    ASSERT_TRUE(f.sv->start("crash").has_value());
    ASSERT_TRUE(f.wait([&] { return f.count("crash", "прожил") == 2; }));
    ASSERT_TRUE(f.sv->stop("crash").has_value());
    ASSERT_TRUE(f.sv->start("crash").has_value());
    ASSERT_TRUE(f.wait([&] { return f.count("crash", "прожил") == 3; }));
    ASSERT_TRUE(f.sv->start("sleeper").has_value());
    ASSERT_TRUE(f.wait([&] { return f.state("sleeper").status == ComponentStatus::of(State::running); }));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(f.sv->stop("sleeper").has_value());
        ASSERT_TRUE(f.sv->start("sleeper").has_value());
    }
    ASSERT_TRUE(f.wait([&] {
        auto s = f.state("sleeper");
        return s.status == ComponentStatus::of(State::running) && s.pid;
    }));
    // The loops of the earlier starts end by themselves; one stays.
    auto c = f.sv->component("sleeper").value();
    EXPECT_TRUE(f.wait([&] {
        std::lock_guard l(c->mutex);
        std::size_t running = 0;
        for (auto& t : c->state.tasks) running += !t.is_finished();
        return running == 1;
    }));
    auto pids = [&] {
        std::vector<std::uint32_t> out;
        std::istringstream in(kv::testing::slurp(dir / "pids"));
        for (std::uint32_t p; in >> p;) out.push_back(p);
        return out;
    };
    // The shells of the stopped starts may write their pid after the last one did, killed a moment later: what
    // counts is that the one child left alive is the current one.
    std::vector<std::uint32_t> live;
    ASSERT_TRUE(f.wait([&] {
        live.clear();
        for (auto p : pids())
            if (alive(p)) live.push_back(p);
        auto current = f.state("sleeper").pid;
        return current && live == std::vector<std::uint32_t>{*current};
    })) << live.size() << " alive";
    EXPECT_EQ(f.state("crash").restarts, 3u);
}

// A listener left over from an earlier run is found through /proc and ended with its tree.
TEST(SupervisorStop, AStaleListenerIsKilled) {
    process::Command cmd(test_child());
    cmd.args = {"--listen", "0", "--sleep", "60000"};
    std::mutex m;
    std::string out;
    cmd.on_line = [&](process::Stream, std::string line) {
        std::lock_guard l(m);
        out = line;
    };
    auto stale = process::Child::spawn(std::move(cmd));
    ASSERT_TRUE(stale.has_value());
    std::uint16_t port = 0;
    for (int i = 0; i < 1000 && !port; ++i) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard l(m);
        if (out.starts_with("listening ")) port = static_cast<std::uint16_t>(std::stoi(out.substr(10)));
    }
    ASSERT_NE(port, 0);
    Manifest svc = shell("s", "exit 0");
    svc.health = HealthTcp{fmt::format("127.0.0.1:{}", port)};
    Manifest quiet = shell("q", "exit 0");
    Fixture f({svc, quiet});
    ASSERT_EQ(platform::listening_pid(port), static_cast<std::uint32_t>(stale->pid()));
    ASSERT_TRUE(f.sv->stop("s").has_value());
    EXPECT_EQ(f.lines("s"), std::vector<std::string>{"останавливаю"});
    auto ended = stale->wait_for(5s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->signal, SIGKILL);
    EXPECT_EQ(f.lines("s"), std::vector<std::string>{"останавливаю"});
    // Nothing to find: no line, just "stopped" (and no event when it already was).
    auto rx = f.sv->subscribe();
    ASSERT_TRUE(f.sv->stop("q").has_value());
    EXPECT_TRUE(f.lines("q").empty());
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(SupervisorStart, ToolsUnknownIdsAndRepeatedStarts) {
    Manifest tool;
    tool.id = tool.name = "t";
    tool.kind = ComponentKind::tool;
    Fixture f({tool, shell("s", "exec sleep 60")});
    EXPECT_EQ(f.sv->start("t").error(), "компонент t — не сервис, его нельзя запускать");
    EXPECT_TRUE(f.sv->stop("t").has_value());
    EXPECT_EQ(f.sv->start("S").error(), "нет компонента S");
    EXPECT_EQ(f.sv->stop("S").error(), "нет компонента S");
    EXPECT_EQ(f.sv->logs("S").error(), "нет компонента S");
    ASSERT_TRUE(f.sv->start("s").has_value());
    ASSERT_TRUE(f.sv->start("s").has_value());
    ASSERT_TRUE(f.wait([&] { return f.state("s").pid.has_value(); }));
    EXPECT_EQ(f.count("s", "запускаю"), 1u);
    EXPECT_EQ(f.sv->component("s").value()->state.tasks.size(), 1u);
}

// apply_mode starts the services of a mode and what they depend on; stop_all walks the start order backwards.
TEST(SupervisorModes, ApplyModeAndStopAllOrder) {
    auto sleeper = [](std::string id, std::vector<std::string> deps, std::vector<Mode> modes) {
        Manifest m = shell(std::move(id), "exec sleep 60");
        m.depends_on = std::move(deps);
        m.modes = std::move(modes);
        return m;
    };
    Manifest tool;
    tool.id = tool.name = "t";
    Fixture f({sleeper("c", {"b"}, {Mode::node}), sleeper("a", {}, {Mode::recorder}), sleeper("b", {"a", "t"}, {Mode::recorder}),
               tool, sleeper("x", {}, {Mode::standalone})});
    EXPECT_EQ(f.sv->order(), (std::vector<std::string>{"a", "t", "x", "b", "c"}));
    std::vector<Manifest> list;  // the state's list, as the shell holds it
    for (const auto& id : {"c", "a", "b", "t", "x"}) list.push_back(f.sv->component(id).value()->manifest);
    ASSERT_TRUE(f.sv->apply_mode(list, Mode::node).has_value());
    for (const auto& id : {"a", "b", "c"}) EXPECT_TRUE(f.state(id).active) << id;
    EXPECT_FALSE(f.state("x").active);
    ASSERT_TRUE(f.wait([&] { return f.state("a").pid && f.state("b").pid && f.state("c").pid; }));
    // Applied again: the started ones are left alone.
    ASSERT_TRUE(f.sv->apply_mode(list, Mode::node).has_value());
    EXPECT_EQ(f.count("a", "запускаю"), 1u);

    auto rx = f.sv->subscribe();
    f.sv->stop_all();
    std::vector<std::string> stopped;
    while (auto e = rx.try_recv())
        if ((*e)->at("type") == "log" && (*e)->at("line").at("text") == "останавливаю")
            stopped.push_back((*e)->at("id").get<std::string>());
    EXPECT_EQ(stopped, (std::vector<std::string>{"c", "b", "a"}));
}

// Two quick changes of one component from two threads: the one stored first is held after its store, the second
// passes it, and still a listener receives them in the order of the stored state and ends on the stored status.
TEST(SupervisorEvents, LeaveInTheOrderOfTheStoredChanges) {
    Fixture f({shell("s", "exec sleep 60")});
    auto c = f.sv->component("s").value();
    struct Case {
        std::function<void(std::string)> change;
        std::function<std::string(const json::Json&)> text_of_event;
        std::function<std::string()> text_stored_last;
    };
    const std::vector<Case> cases = {
        {[&](std::string t) { f.sv->set_component_status(*c, ComponentStatus::unhealthy(std::move(t))); },
         [](const json::Json& e) { return e["status"]["reason"].get<std::string>(); },
         [&] { return f.state("s").status.reason; }},
        {[&](std::string t) { f.sv->log_component_line(*c, LogStream::supervisor, std::move(t)); },
         [](const json::Json& e) { return e["line"]["text"].get<std::string>(); },
         [&] { return f.lines("s").back(); }},
    };
    for (const auto& k : cases) {
        std::promise<void> stored, go;
        auto go_future = go.get_future().share();
        std::atomic<int> calls = 0;
        f.sv->on_stored = [&](const std::string&) {
            if (calls++ != 0) return;  // only the first change is held
            stored.set_value();
            go_future.wait();
        };
        auto rx = f.sv->subscribe();
        std::thread first([&] { k.change("первая"); });
        stored.get_future().wait();
        k.change("вторая");
        go.set_value();
        first.join();
        f.sv->on_stored = nullptr;

        std::vector<std::string> received;
        while (auto e = rx.try_recv()) received.push_back(k.text_of_event(**e));
        EXPECT_EQ(received, (std::vector<std::string>{"первая", "вторая"}));
        EXPECT_EQ(k.text_stored_last(), "вторая");
    }
}

TEST(SupervisorSnapshot, RowsInStartOrderByteExact) {
    Manifest m = shell("s", "exit 0");
    m.name = "Сервис";
    m.explain = "нужен для расшифровки";
    m.description = "речь в текст";
    m.resources = {2048, 512};
    m.modes = {Mode::recorder, Mode::standalone};
    Manifest dep;
    dep.id = dep.name = "d";
    m.depends_on = {"d"};
    Fixture f({m, dep});
    auto rows = f.sv->snapshot();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dump(),
              R"({"id":"d","name":"d","kind":"tool","description":null,"explain":null,"status":{"state":"stopped"},)"
              R"("installed":null,"pid":null,"restarts":0,"vram_mb":0,"ram_mb":0,"depends_on":[],"modes":[],"why":null})");
    EXPECT_EQ(component_view(m, {ComponentStatus::failed("упал"), true, 42, 3}).dump(),
              R"j({"id":"s","name":"Сервис","kind":"service","description":"речь в текст",)j"
              R"j("explain":"нужен для расшифровки (упал)","status":{"state":"failed","reason":"упал"},)j"
              R"j("installed":true,"pid":42,"restarts":3,"vram_mb":2048,"ram_mb":512,"depends_on":["d"],)j"
              R"j("modes":["recorder","standalone"],"why":"упал"})j");
}

TEST(SupervisorSnapshot, ExplainTexts) {
    Manifest m;
    m.name = "Whisper";
    EXPECT_EQ(explain_text(m, ComponentStatus::of(State::not_installed)), "Whisper не установлен на этой машине");
    EXPECT_EQ(explain_text(m, ComponentStatus::failed("R")), "R");
    EXPECT_EQ(explain_text(m, ComponentStatus::of(State::running)), std::nullopt);
    m.explain = "E";
    EXPECT_EQ(explain_text(m, ComponentStatus::unhealthy("R")), "E (R)");
    EXPECT_EQ(explain_text(m, ComponentStatus::of(State::stopped)), std::nullopt);
}
