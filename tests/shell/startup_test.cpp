#include "shell/startup.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <thread>

#include "settings/state.h"
#include "fakes.h"
#include "shell/recorder.h"
#include "shell/sync_commands.h"
#include "supervisor/loading.h"
#include "brain/cli_backend.h"
#include "brain/runtime.h"
#include "testing/fake_node.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::TempDir;

namespace {

// Start-up hooks that record the order in which the services are built.
struct Recording {
    std::vector<std::string> steps;
    std::vector<std::string> stderr_lines;
    bool db_fails = false;
    bool identity_fails = false;
    std::expected<std::vector<Manifest>, std::string> manifests = std::vector<Manifest>{};
    bool router_gateway = false;

    StartupHooks hooks() {
        StartupHooks h = StartupHooks::standard();
        h.make_recorder = [this](fs::path inbox, CaptureConfig c) {
            steps.push_back("recorder " + inbox.filename().string() + fmt::format(" {}/{}/{}", c.sample_rate, c.system_channels, c.mic_channels));
            return make_recorder_service(inbox, c);
        };
        h.open_meetings_db = [this, open = h.open_meetings_db](fs::path db) {
            steps.push_back("db " + db.filename().string());
            if (db_fails) return std::expected<std::shared_ptr<store::MeetingStore>, std::string>(
                std::unexpected("база: file is not a database"));
            return open(db);
        };
        h.load_identity = [this](fs::path dir) -> std::expected<DeviceIdentity, std::string> {
            steps.push_back("identity " + dir.filename().string());
            if (identity_fails) return std::unexpected("в device.json нет deviceId");
            return DeviceIdentity{};
        };
        h.make_backend = [this](std::optional<DeviceIdentity> identity) {
            steps.push_back("router");
            router_gateway = identity.has_value();
            return std::make_shared<fakes::FakeBackend>();
        };
        h.load_manifests = [this](fs::path) {
            steps.push_back("manifests");
            return manifests;
        };
        auto standard_supervisor = h.make_supervisor;
        h.make_supervisor = [this, standard_supervisor](std::vector<Manifest> list, std::map<std::string, std::string> vars) {
            steps.push_back(fmt::format("supervisor {}", list.size()));
            return standard_supervisor(std::move(list), std::move(vars));
        };
        // The loader's work may begin only once the crash record is written and its timer runs.
        h.guard_armed = [this] {
            steps.push_back(fs::exists(state_dir() / "boot.json") ? "guard armed" : "guard not yet written");
        };
        h.report = [this](const std::string& line) { stderr_lines.push_back(line); };
        return h;
    }
};

struct Fixture {
    TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    EnvGuard home{"HOME", (dir / "home").string()};
    EnvGuard profile{"USERPROFILE", std::nullopt};
};

}  // namespace

TEST(Startup, StepsRunInOrderOnAFirstStart) {
    Fixture f;
    Recording r;
    auto started = start_up(r.hooks());
    ASSERT_TRUE(started);
    EXPECT_EQ(r.steps, (std::vector<std::string>{"guard armed", "recorder inbox 48000/2/1", "db meetings.sqlite", "identity identity",
                                                 "router", "manifests", "supervisor 0"}));
    EXPECT_TRUE(r.stderr_lines.empty());
    EXPECT_TRUE(r.router_gateway);
    const AppState& s = *started->state;
    EXPECT_FALSE(s.safe_mode || s.load_error);
    EXPECT_FALSE(s.autostart);
    EXPECT_FALSE(s.start_mode);  // defaults are not configured: nothing is restored
    ASSERT_TRUE(s.meetings_db && s.meetings_queue);
    EXPECT_EQ(s.meetings_db->list_meetings(50), json::Json::array());  // a new database in the meetings folder
    EXPECT_TRUE(fs::exists(f.dir / "home" / "Korvane" / "meetings" / "meetings.sqlite"));
    EXPECT_EQ(s.recorder->folder(), f.dir / "home" / "Korvane" / "meetings" / "inbox");
    // boot.json is counted; the defaults are not written.
    EXPECT_EQ(BootState::load(f.dir / "state" / "boot.json"), (BootState{"0.1.18", 1, std::nullopt, std::nullopt}));
    EXPECT_FALSE(fs::exists(f.dir / "state" / "korvane.json"));
}

TEST(Startup, FallbacksOfTheOptionalSteps) {
    Fixture f;
    kv::testing::spit(f.dir / "state" / "korvane.json", R"({"mode":"node","configured":true)");
    Recording r;
    r.db_fails = true;
    r.identity_fails = true;
    r.manifests = std::unexpected("манифест a.json не разобрать: expected value");
    auto started = start_up(r.hooks());
    ASSERT_TRUE(started);
    const AppState& s = *started->state;
    EXPECT_FALSE(s.meetings_db);
    EXPECT_EQ(r.stderr_lines,
              (std::vector<std::string>{"база встреч недоступна: база: file is not a database",
                                        "личности устройства нет (в device.json нет deviceId) — говорим через CLI, это медленно"}));
    EXPECT_FALSE(r.router_gateway);
    EXPECT_EQ(s.load_error, "манифест a.json не разобрать: expected value");
    EXPECT_TRUE(s.manifests.empty());
    ASSERT_TRUE(s.supervisor);
    // The unreadable settings file is left as it is (a copy is kept aside) and the defaults are used.
    EXPECT_EQ(kv::testing::slurp(f.dir / "state" / "korvane.json"), R"({"mode":"node","configured":true)");
    EXPECT_TRUE(fs::exists(f.dir / "state" / "korvane.json.unreadable"));
    EXPECT_FALSE(s.start_mode);
}

TEST(Startup, ADatabaseOfANewerBuildIsLeftAloneAndTheStartGoesOn) {
    Fixture f;
    fs::path db = f.dir / "home" / "Korvane" / "meetings" / "meetings.sqlite";
    {
        auto made = store::open_meetings_db(db);
        ASSERT_TRUE(made);
        ASSERT_TRUE((*made)->upsert_meeting(recorder::Meeting{"1", 1, 2, {}, recorder::MeetingState::finished, 48000, {}, {}}, "/m"));
    }
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 3", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    std::string before = kv::testing::slurp(db);
    Recording r;
    auto started = start_up(r.hooks());
    ASSERT_TRUE(started);
    EXPECT_EQ(r.stderr_lines, (std::vector<std::string>{
                                  "база встреч недоступна: база новее приложения: схема 3, приложение знает 2. Обновите Korvane."}));
    EXPECT_FALSE(started->state->meetings_db || started->state->meetings_queue);
    EXPECT_EQ(kv::testing::slurp(db), before);

    cmd::Context ctx;
    ctx.state = started->state.get();
    EXPECT_EQ(fakes::call(sync_commands(), ctx, "processed_meetings", json::Json::object()), json::Json::array());
}

TEST(Startup, CreatesAMissingWorkspaceRootAndSaysSoWhenItCannot) {
    {
        Fixture f;
        Recording r;
        ASSERT_TRUE(start_up(r.hooks()));
        EXPECT_TRUE(fs::is_directory(f.dir / "home" / "QuobbSpace"));
        EXPECT_TRUE(r.stderr_lines.empty());
    }
    {
        // A file where the workspace should be: one line, and the start goes on.
        Fixture f;
        kv::testing::spit(f.dir / "home" / "blocker", "");
        kv::testing::spit(f.dir / "state" / "korvane.json",
                          fmt::format(R"({{"mode":"recorder","workspace":"{}","data_dir":"{}"}})",
                                      (f.dir / "home" / "blocker" / "ws").string(), (f.dir / "home" / "K").string()));
        Recording r;
        ASSERT_TRUE(start_up(r.hooks()));
        ASSERT_EQ(r.stderr_lines.size(), 1u);
        EXPECT_TRUE(r.stderr_lines[0].starts_with("не создать папку песочницы " + (f.dir / "home" / "blocker" / "ws").string() + ": "))
            << r.stderr_lines[0];
    }
}

TEST(Startup, InvalidManifestSetStartsWithNoComponents) {
    Fixture f;
    Recording r;
    Manifest a{.id = "a", .depends_on = {"b"}}, b{.id = "b", .depends_on = {"a"}}, c{.id = "c"};
    r.manifests = std::vector<Manifest>{a, b, c};
    auto started = start_up(r.hooks());
    ASSERT_TRUE(started);
    EXPECT_EQ(started->state->load_error, "цикл в зависимостях: a, b");
    EXPECT_TRUE(started->state->manifests.empty());
    // The whole set is refused and the supervisor is made again over no manifests.
    EXPECT_EQ(std::vector<std::string>(r.steps.end() - 2, r.steps.end()),
              (std::vector<std::string>{"supervisor 3", "supervisor 0"}));
}

TEST(Startup, ConfiguredSettingsGiveTheStartMode) {
    Fixture f;
    Config c = Config::defaults();
    c.mode = Mode::standalone;
    c.configured = true;
    c.autostart = true;
    c.local_model = "ollama/qwen";
    ASSERT_TRUE(save_config(c, config_path()));
    Recording r;
    auto started = start_up(r.hooks());
    ASSERT_TRUE(started);
    EXPECT_EQ(started->state->start_mode, Mode::standalone);
    EXPECT_TRUE(started->state->autostart);
    ASSERT_TRUE(started->state->brain);
    ASSERT_TRUE(started->state->brain->tiers().local);
    EXPECT_EQ(started->state->brain->tiers().local->model, "ollama/qwen");
}

// Without an identity the router asks the runtime's command-line tool through the runtime folder's node.
TEST(Startup, WithoutAnIdentityTheCommandLineBackendAnswers) {
    TempDir dir;
    kv::testing::FakeNode node(dir.path());
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    EnvGuard runtime{"KORVANE_RUNTIME", node.runtime().string()};
    StartupHooks h = StartupHooks::standard();
    std::vector<std::string> lines;
    h.report = [&](const std::string& line) { lines.push_back(line); };
    auto started = start_up(h);
    ASSERT_TRUE(started);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "личности устройства нет (файла device.json нет) — говорим через CLI, это медленно");

    auto* cli = dynamic_cast<CliBackend*>(&started->state->brain->backend());
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->base_url(), "http://127.0.0.1:19100");
    EXPECT_EQ(cli->node_program(), node.node());
    EXPECT_EQ(cli->runtime_script(), node.script());
    node.stdout_is(R"({"reply":"через CLI"})");
    auto answer = started->state->brain->brain_ask_no_stream("main", BrainTask{"привет"}, SpendSource::chat);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->text, "через CLI");
    EXPECT_EQ(node.last_argv().at(5), "agent");
}

// A device file cut off inside its key: the start-up line says which file and where, never what the key holds.
TEST(Startup, TheIdentityLineQuotesNothingOfATornFile) {
    Fixture f;
    const std::string key = "MC4CAQAwBQYDK2VwBCIEIPrivateKeyTextThatMustNotShow";
    kv::testing::spit(runtime_state_dir(kRuntimeProfile) / "identity" / "device.json",
                      R"({"deviceId":"d1","privateKeyPem":"-----BEGIN PRIVATE KEY-----\n)" + key);
    StartupHooks h = StartupHooks::standard();
    std::vector<std::string> lines;
    h.report = [&](const std::string& line) { lines.push_back(line); };
    auto started = start_up(h);
    ASSERT_TRUE(started);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("личности устройства нет (device.json не разобрать: ")) << lines[0];
    EXPECT_NE(lines[0].find("(строка 1, столбец "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("PRIVATE"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(key.substr(20, 10)), std::string::npos) << lines[0];
}

TEST(Startup, TheRouterTakesTheRuntimesLocalModelWithoutASetting) {
    Fixture f;
    kv::testing::spit(f.dir / "home" / ".openquobb-korvane" / "openquobb.json",
                      R"({"agents":{"list":[{"id":"local","model":{"primary":"ollama/llama3"}}]}})");
    Recording r;
    auto started = start_up(r.hooks());
    ASSERT_TRUE(started);
    const Router& brain = *started->state->brain;
    ASSERT_TRUE(brain.tiers().local);
    EXPECT_EQ(brain.tiers().local->model, "ollama/llama3");
    EXPECT_EQ(brain.tiers().main, model_tiers().main);
}

TEST(CrashGuard, CountsStartsOfOneBuild) {
    struct Case {
        std::optional<std::string> file;  // nullopt: no boot.json
        std::optional<std::string> safe;
        BootState saved;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, {"0.1.18", 1, std::nullopt, std::nullopt}},
        {"garbage", std::nullopt, {"0.1.18", 1, std::nullopt, std::nullopt}},
        {R"({"version":"0.1.18","consecutive_failures":0})", std::nullopt, {"0.1.18", 1, std::nullopt, std::nullopt}},
        {R"({"version":"0.1.18","consecutive_failures":2,"previous_version":"0.1.0"})", std::nullopt,
         {"0.1.18", 3, "0.1.0", std::nullopt}},
        {R"({"version":"0.1.18","consecutive_failures":3,"last_error":"x"})", safe_mode_message(3),
         {"0.1.18", 4, std::nullopt, "x"}},
        {R"({"version":"0.1.18","consecutive_failures":7})", safe_mode_message(7), {"0.1.18", 8, std::nullopt, std::nullopt}},
        {R"({"version":"0.1.17","consecutive_failures":5,"previous_version":"0.0.1","last_error":"e"})", std::nullopt,
         {"0.1.18", 1, "0.1.17", "e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.value_or("(none)"));
        TempDir dir;
        if (c.file) kv::testing::spit(dir / "boot.json", *c.file);
        GuardDecision d = guard_start(dir / "boot.json");
        EXPECT_EQ(d.safe_mode, c.safe);
        EXPECT_EQ(d.saved, c.saved);
        EXPECT_EQ(BootState::load(dir / "boot.json"), c.saved);
    }
    EXPECT_EQ(safe_mode_message(3),
              "Предыдущие 3 запуска закончились падением. Компоненты не запущены — Korvane открылась в безопасном режиме.");
}

TEST(CrashGuard, TimerAndExitDisarmOnce) {
    Fixture f;
    kv::testing::spit(f.dir / "state" / "boot.json", R"({"version":"0.1.18","consecutive_failures":3})");
    Recording r;
    StartupHooks h = r.hooks();
    // Long enough that start-up on a loaded machine has read the count before the timer clears it.
    h.disarm_after = std::chrono::milliseconds(1500);
    auto started = start_up(h);
    ASSERT_TRUE(started);
    ASSERT_TRUE(started->state->safe_mode);
    EXPECT_EQ(BootState::load(f.dir / "state" / "boot.json").consecutive_failures, 4u);
    auto file = f.dir / "state" / "boot.json";
    for (int i = 0; i < 400 && BootState::load(file).consecutive_failures != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(BootState::load(file).consecutive_failures, 0u);
    // The exit's disarm finds nothing to clear and writes nothing.
    fs::remove(file);
    {
        std::lock_guard lock(started->guard->mutex);
        started->guard->disarm();
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST(Manifests, TheBuildLaysOutAnEmptyFolderBesideTheExecutable) {
    // A fresh start finds the folder and reads no manifest and no error from it.
    EnvGuard m("KORVANE_MANIFESTS", std::nullopt);
    ASSERT_TRUE(exe_dir());
    EXPECT_TRUE(fs::is_directory(*exe_dir() / "manifests"));
    auto loaded = load_manifests(manifests_dir());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_TRUE(loaded->empty());
}
