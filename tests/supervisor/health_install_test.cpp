// Health probes against a fake HTTP server, ports and commands; the grace period; install probes with their
// refresh; the installer's outcomes with sh commands.
#include <gtest/gtest.h>

#include "fixture.h"
#include "supervisor/health.h"
#include "supervisor/installer.h"
#include "testing/fake_http.h"

using namespace kv;
using namespace kv::supervisor_testing;

namespace {

std::optional<std::string> probe(Health h, steady_clock::duration limit = 5s, Variables vars = {}) {
    return block_on(probe_health(std::move(h), std::move(vars), [](std::string_view) { return std::nullopt; }, limit));
}

Command sh(std::string script) { return Command{.cmd = "sh", .args = {"-c", std::move(script)}}; }

std::vector<std::string> status_events(Broadcast<SupervisorEvent>::Receiver& rx) {
    std::vector<std::string> out;
    while (auto e = rx.try_recv())
        if (*e && (**e)["type"] == "status") out.push_back((**e)["id"].get<std::string>() + " " + (**e)["status"].dump());
    return out;
}

}  // namespace

TEST(HealthTexts, ExitStatuses) {
    struct Case {
        std::uint32_t code;
        const char* text;
    } cases[] = {{0, "exit code: 0"}, {1, "exit code: 1"}, {255, "exit code: 255"}, {0x7fffffff, "exit code: 2147483647"},
                 {3221225477u, "exit code: 0xc0000005"}, {0x80000000u, "exit code: 0x80000000"}};
    for (const auto& c : cases) EXPECT_EQ(exit_code_text(c.code), c.text);
    EXPECT_EQ(exit_status_text(process::ExitStatus{std::nullopt, 9}), "signal: 9");
    EXPECT_EQ(exit_status_text(process::ExitStatus{2, std::nullopt}), "exit code: 2");
    EXPECT_EQ(first_error_line("  boom \r\nmore\n"), "boom");
    EXPECT_EQ(first_error_line("bad \xff"), "bad \xEF\xBF\xBD");
    EXPECT_EQ(first_error_line(""), "");
}

TEST(HealthProbe, Http) {
    Runtime rt;
    kv::testing::FakeHttpServer server;
    struct Case {
        kv::testing::FakeResponse answer;
        std::optional<std::string> reason;  // {} stands for the url
    } cases[] = {
        {{.status = 404}, "{} ответил 404 (не найдено)"},
        {{.status = 204}, std::nullopt},
        {{.status = 302, .headers = {{"Location", "/x"}}}, std::nullopt},
        {{.status = 503}, "{} ответил 503 (сервис недоступен)"},
        {{.status = 499}, "{} ответил 499 (нестандартный код)"},
        {{.hang = true}, "{} не ответил за 1 с"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.status);
        server.enqueue(c.answer);
        server.set_default({.status = 200});
        auto url = server.url("/health");
        auto got = probe(HealthHttp{"http://127.0.0.1:{port}/health"}, 1s, {{"port", std::to_string(server.port())}});
        EXPECT_EQ(got, c.reason ? std::optional(fmt::format(fmt::runtime(*c.reason), url)) : std::nullopt);
    }
    auto closed = fmt::format("http://127.0.0.1:{}/", kv::testing::free_port());
    EXPECT_EQ(probe(HealthHttp{closed}), closed + " не принимает соединения");
}

TEST(HealthProbe, TcpAndCommands) {
    Runtime rt;
    Listener open;
    EXPECT_EQ(probe(HealthTcp{fmt::format("127.0.0.1:{}", open.port)}), std::nullopt);
    auto closed = fmt::format("127.0.0.1:{}", kv::testing::free_port());
    EXPECT_EQ(probe(HealthTcp{closed}), "порт " + closed + " не отвечает: Connection refused (os error 111)");

    EXPECT_EQ(probe(HealthCommand{sh("echo boom >&2; echo more >&2; exit 1")}), "sh вернул exit code: 1: boom");
    EXPECT_EQ(probe(HealthCommand{sh("exit 2")}), "sh вернул exit code: 2");
    EXPECT_EQ(probe(HealthCommand{sh("echo fine; exit 0")}), std::nullopt);
    EXPECT_EQ(probe(HealthCommand{Command{.cmd = "korvane-no-such-probe"}}),
              "korvane-no-such-probe не запустить: файла нет");
    EXPECT_EQ(probe(HealthProcess{}), std::nullopt);

    // A probe past its limit is killed.
    kv::testing::TempDir dir;
    auto pid_file = (dir / "pid").string();
    EXPECT_EQ(probe(HealthCommand{sh(fmt::format("echo $$ > {}; exec sleep 10", pid_file))}, 1s), "sh не ответил за 1 с");
    auto pid = read_pid(pid_file);
    ASSERT_NE(pid, 0u);
    EXPECT_FALSE(alive(pid));
}

// A failing probe within the grace period says "starting"; after it, "unhealthy" with the reason; a passing one
// "running". The probe here passes once the file "ready" exists.
TEST(HealthLoop, GraceAndRecovery) {
    kv::testing::TempDir dir;
    auto make = [&](std::string id, std::uint64_t grace, std::uint64_t interval) {
        Manifest m = shell(std::move(id), "exec sleep 60");
        m.health = HealthCommand{sh(fmt::format("echo probe >> {}/probes-{}; test -e {}/ready", dir.path().string(),
                                                m.id, dir.path().string())),
                                 interval};
        m.start_grace_s = grace;
        return m;
    };
    // interval 0 probes every second of the scale.
    Fixture f({make("graced", 1'000'000, 0), make("strict", 0, 0)}, [](SupervisorTiming& t) { t.second = 10ms; });
    ASSERT_TRUE(f.sv->start("graced").has_value());
    ASSERT_TRUE(f.sv->start("strict").has_value());
    auto probes = [&](const std::string& id) {
        auto text = kv::testing::slurp(dir / ("probes-" + id));
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    ASSERT_TRUE(f.wait([&] { return probes("graced") >= 3 && probes("strict") >= 3; }));
    EXPECT_EQ(f.state("graced").status, ComponentStatus::of(State::starting));
    EXPECT_EQ(f.state("strict").status, ComponentStatus::unhealthy("sh вернул exit code: 1"));
    kv::testing::spit(dir / "ready", "");
    ASSERT_TRUE(f.wait([&] {
        return f.state("graced").status == ComponentStatus::of(State::running) &&
               f.state("strict").status == ComponentStatus::of(State::running);
    }));
}

// A service that crashes at once, with the process check: between its crashes it has no process, so it is
// never "running" then, whatever the check says; its status stays the run loop's for the whole pause.
TEST(HealthLoop, ACrashedServiceIsNeverRunningInItsPause) {
    for (Health check : {Health{HealthProcess{0}}, Health{HealthCommand{sh("exit 0"), 0}}}) {
        SCOPED_TRACE(check.index());
        Manifest m = shell("s", "exit 3", RestartPolicy::always);
        m.health = check;
        // A probe every 2 ms and a pause far longer than the test looks.
        Fixture f({m}, [](SupervisorTiming& t) { t.backoff_first_s = 1'000'000; });
        auto rx = f.sv->subscribe();
        ASSERT_TRUE(f.sv->start("s").has_value());
        ASSERT_TRUE(f.wait([&] { return f.count("s", "прожил") == 1; }));
        const auto crashed = ComponentStatus::unhealthy("процесс упал с кодом 3");
        // Some hundred ticks of the check pass in the pause.
        std::this_thread::sleep_for(300ms);
        auto s = f.state("s");
        EXPECT_EQ(s.status, crashed);
        EXPECT_EQ(s.pid, std::nullopt);
        std::vector<std::string> after;  // the statuses from the crash on
        for (const auto& e : status_events(rx))
            if (!after.empty() || e == "s " + status_json(crashed).dump()) after.push_back(e);
        EXPECT_EQ(after, std::vector<std::string>{"s " + status_json(crashed).dump()});
    }
}

// A probe still running when the component stops: its late failure is not written.
TEST(HealthLoop, AResultAfterAStopIsDropped) {
    kv::testing::TempDir dir;
    auto d = dir.path().string();
    Manifest m = shell("s", "exec sleep 60");
    m.health = HealthCommand{sh(fmt::format("touch {0}/probing; while [ ! -e {0}/go ]; do sleep 0.01; done; "
                                            "touch {0}/done; exit 1", d)),
                             1};
    m.start_grace_s = 0;
    Fixture f({m}, [](SupervisorTiming& t) { t.second = 10ms; });
    ASSERT_TRUE(f.sv->start("s").has_value());
    ASSERT_TRUE(f.wait([&] { return std::filesystem::exists(dir / "probing"); }));
    ASSERT_TRUE(f.sv->stop("s").has_value());
    kv::testing::spit(dir / "go", "");
    ASSERT_TRUE(f.wait([&] { return std::filesystem::exists(dir / "done"); }));
    ASSERT_TRUE(f.sv->settle(10s));
    EXPECT_EQ(f.state("s").status, ComponentStatus::of(State::stopped));
}

TEST(InstallProbes, RefreshTransitionsAndEvents) {
    kv::testing::TempDir dir;
    auto tool = [](std::string id, std::optional<Probe> p) {
        Manifest m;
        m.id = m.name = std::move(id);
        m.probe = std::move(p);
        return m;
    };
    Manifest svc = shell("svc", "exec sleep 60");
    svc.probe = ProbePath{"{runtime}/svc-bin"};
    Manifest runner = shell("runner", "exec sleep 60");
    runner.probe = ProbePath{"{runtime}/runner-bin"};
    // The probe paths name the runtime folder through its variable.
    Fixture f({tool("free", std::nullopt), tool("path", ProbePath{"{runtime}/whisper"}),
               tool("cmd", ProbeCommand{sh("test -e " + (dir / "cmd-ok").string())}),
               tool("slow", ProbeCommand{sh("sleep 3; exit 0")}), svc, runner},
              [](SupervisorTiming& t) { t.install_probe_limit = 300ms; }, {{"runtime", dir.path().string()}});
    EXPECT_EQ(f.sv->snapshot()[0]["installed"], nullptr);

    kv::testing::spit(dir / "runner-bin", "");
    // The status turns before its event is sent: wait for the event itself, so none of the start's is still to come.
    auto rx = f.sv->subscribe();
    ASSERT_TRUE(f.sv->start("runner").has_value());
    bool running = false;
    ASSERT_TRUE(f.wait([&] {
        for (const auto& e : status_events(rx)) running = running || e == R"(runner {"state":"running"})";
        return running;
    }));
    std::filesystem::remove(dir / "runner-bin");

    f.sv->refresh_probes();
    EXPECT_EQ(status_events(rx), (std::vector<std::string>{R"(free {"state":"ready"})", R"(path {"state":"not-installed"})",
                                                           R"(cmd {"state":"not-installed"})",
                                                           R"(slow {"state":"not-installed"})",
                                                           R"(svc {"state":"not-installed"})"}));
    auto rows = f.sv->snapshot();
    EXPECT_EQ(rows[0]["installed"], true);
    EXPECT_EQ(rows[4]["explain"], "svc не установлен на этой машине");
    // A running component keeps its status; only `installed` turns false.
    EXPECT_EQ(rows[5]["status"].dump(), R"({"state":"running"})");
    EXPECT_EQ(rows[5]["installed"], false);

    std::filesystem::create_directories(dir / "whisper");
    kv::testing::spit(dir / "cmd-ok", "");
    kv::testing::spit(dir / "svc-bin", "");
    f.sv->refresh_probes();
    EXPECT_EQ(status_events(rx), (std::vector<std::string>{R"(path {"state":"ready"})", R"(cmd {"state":"ready"})",
                                                           R"(svc {"state":"stopped"})"}));
    f.sv->refresh_probes();
    EXPECT_TRUE(status_events(rx).empty());
}

// Starting a mode passes over a service whose probe found no program: it stays «не установлен» (never a failed
// start), and the mode's other services start.
TEST(InstallProbes, ApplyModeLeavesWhatIsNotInstalled) {
    kv::testing::TempDir dir;
    Manifest absent = shell("absent", "exec sleep 60");
    absent.probe = ProbePath{"{runtime}/absent-bin"};
    Manifest here = shell("here", "exec sleep 60");
    Fixture f({absent, here}, {}, {{"runtime", dir.path().string()}});
    f.sv->refresh_probes();
    std::vector<Manifest> list = {f.sv->component("absent").value()->manifest, f.sv->component("here").value()->manifest};
    ASSERT_TRUE(f.sv->apply_mode(list, Mode::standalone).has_value());
    ASSERT_TRUE(f.wait([&] { return f.state("here").pid.has_value(); }));
    EXPECT_FALSE(f.state("absent").active);
    EXPECT_EQ(f.state("absent").status, ComponentStatus::of(State::not_installed));
    EXPECT_EQ(f.count("absent", "запускаю"), 0u);
    f.sv->stop_all();
}

TEST(Installer, ChoiceOfTheCommand) {
    Install both{.winget = "Pkg.Id", .cmd = sh("echo cmd"), .windows = sh("echo windows")};
    EXPECT_EQ(install_command(both, InstallPlatform::windows), sh("echo windows"));
    EXPECT_EQ(install_command(both), sh("echo cmd"));
    Install winget{.winget = "Pkg.Id"};
    EXPECT_EQ(install_command(winget), std::nullopt);
    auto w = install_command(winget, InstallPlatform::windows);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->cmd, "winget");
    EXPECT_EQ(w->args, (std::vector<std::string>{"install", "--id", "Pkg.Id", "-e", "--accept-source-agreements",
                                                 "--accept-package-agreements", "--disable-interactivity"}));
    Install brew{.brew = "pkg", .macos = sh("echo mac")};
    EXPECT_EQ(install_command(brew, InstallPlatform::windows), std::nullopt);
    EXPECT_EQ(install_command(brew), std::nullopt);
    Install windows_only{.windows = sh("echo w")};
    EXPECT_EQ(install_command(windows_only), std::nullopt);
}

TEST(Installer, Outcomes) {
    kv::testing::TempDir dir;
    auto marker = (dir / "there").string();
    struct Case {
        const char* what;
        std::optional<Install> install;
        bool found;  // the probe finds the component afterwards
        std::optional<ComponentStatus> status;  // none: unchanged, nothing published
    } cases[] = {
        {"none chosen, found", Install{.winget = "X"}, true, ComponentStatus::of(State::stopped)},
        {"none chosen", Install{.winget = "X"}, false, ComponentStatus::failed("для этой платформы способ установки не описан")},
        {"cannot start, found", Install{.cmd = Command{.cmd = "korvane-no-such-installer"}}, true,
         ComponentStatus::of(State::stopped)},
        {"cannot start", Install{.cmd = Command{.cmd = "korvane-no-such-installer"}}, false,
         ComponentStatus::failed("установщик не запустился: файла нет")},
        {"exit 1, found", Install{.cmd = sh("echo already >&2; exit 1")}, true, ComponentStatus::of(State::stopped)},
        {"exit 1", Install{.cmd = sh("echo out; printf ' нет сети \\r\\nдальше' >&2; exit 1")}, false,
         ComponentStatus::failed("установщик завершился с ошибкой (код 1): нет сети")},
        {"exit 1 silent", Install{.cmd = sh("exit 1")}, false, ComponentStatus::failed("установщик завершился с ошибкой (код 1) и ничего не написал о причине")},
        {"killed", Install{.cmd = sh("echo прервано >&2; kill -9 $$")}, false,
         ComponentStatus::failed("установщик прервал сигнал 9: прервано")},
        {"exit 0", Install{.cmd = sh("exit 0")}, false, ComponentStatus::failed("после установки компонент не нашёлся")},
        {"exit 0 installs", Install{.cmd = sh("touch " + marker)}, true, ComponentStatus::of(State::stopped)},
        {"no install entry", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(marker);
        if (c.found && std::string_view(c.what) != "exit 0 installs") kv::testing::spit(marker, "");
        Manifest m;
        m.id = m.name = "x";
        m.kind = ComponentKind::service;  // a found service waits "stopped" for its start; a tool is below
        m.install = c.install;
        m.probe = ProbePath{marker};
        Fixture f({m});
        auto rx = f.sv->subscribe();
        ASSERT_TRUE(f.sv->install("x").has_value());
        auto events = status_events(rx);
        auto c_ = f.sv->component("x").value();
        if (!c.status) {
            EXPECT_TRUE(events.empty());
            EXPECT_TRUE(f.lines("x").empty());
            EXPECT_EQ(c_->state.installed, std::nullopt);
            continue;
        }
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], R"(x {"state":"installing"})");
        EXPECT_EQ(events[1], "x " + status_json(*c.status).dump());
        EXPECT_EQ(f.lines("x"), std::vector<std::string>{"устанавливаю"});
        EXPECT_EQ(c_->state.installed, c.found);
    }
    // A tool found after its install is ready for its callers; it has nothing to start.
    {
        std::filesystem::remove(marker);
        Manifest m;
        m.id = m.name = "t";
        m.kind = ComponentKind::tool;
        m.install = Install{.cmd = sh("touch " + marker)};
        m.probe = ProbePath{marker};
        Fixture f({m});
        ASSERT_TRUE(f.sv->install("t").has_value());
        EXPECT_EQ(f.sv->component("t").value()->state.status, ComponentStatus::of(State::ready));
    }
    Fixture f({});
    EXPECT_EQ(f.sv->install("ghost").error(), "нет компонента ghost");
}
