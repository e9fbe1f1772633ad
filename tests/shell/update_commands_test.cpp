// check_update and install_update against a loopback HTTPS update server of a test authority, releases signed
// with a key of the tests, and a stand-in executable as the install target.
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "fakes.h"
#include "shell/update_commands.h"
#include "testing/fake_http.h"
#include "testing/release_signer.h"
#include "updater/release_marker.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::RecordedRequest;

// A stand-in build: an ELF header and the version marker a real build carries.
std::string build_of(const char* head, const std::string& version) {
    return std::string(head) + "korvane " + KV_RELEASE_MARKER_PREFIX + version + std::string(1, '\0') + "tail";
}
const std::string kNewBuild = build_of("\x7f" "ELF", "0.2.56");

struct UpdateFixture {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state_dir{"KORVANE_STATE_DIR", (dir / "state").string()};
    // What the server answers, by method and path; an unknown one is 404. Before the server, so that they outlive
    // its connection threads, which read them until the server is gone.
    std::mutex m;
    std::map<std::string, FakeResponse> routes;
    FakeHttpServer server{testing::Tls{}};
    kv::testing::EnvGuard base{"KORVANE_UPDATE_URL", server.url("")};
    kv::testing::EnvGuard ca{"KORVANE_UPDATE_CA", server.ca_file().string()};
    testing::ReleaseSigner signer;
    fakes::FakeApp app;
    AppHandle handle = app.handle();
    fs::path exe = dir / "bin" / "korvane";
    std::string old_build;
    cmd::Context ctx;
    cmd::Table table;


    explicit UpdateFixture(UpdateOptions o = {}) {
        // The stand-in: a copy of a real executable.
        fs::create_directories(exe.parent_path());
        fs::copy_file(kv::testing::bin_dir() / "korvane-test-child", exe);
        old_build = kv::testing::slurp(exe);
        o.pubkey = signer.public_key();
        o.current_version = "0.2.55";
        o.executable = exe;
        o.gate = std::make_shared<InstallGate>();
        table = update_commands(o);
        ctx.state = app.state.get();
        ctx.app = &handle;
        app.desktop->on_exit([log = app.shared_log](int) { log->add("restart"); });
        release("0.2.56", kNewBuild, signer.sign(kNewBuild));
        server.set_handler([this](const RecordedRequest& r) {
            std::lock_guard l(m);
            auto it = routes.find(r.method + " " + r.path);
            return it == routes.end() ? FakeResponse{404, {}, ""} : it->second;
        });
    }

    void route(const std::string& key, FakeResponse r) {
        std::lock_guard l(m);
        routes[key] = std::move(r);
    }
    // A release in the stable folder (and dev and beta), its file at /files/korvane.
    void release(const std::string& version, const std::string& file, const std::string& signature,
                 json::Json extra = {{"notes", "Исправления"}, {"pub_date", "2025-03-01T12:00:00Z"}}) {
        json::Json j = {{"version", version}};
        for (auto& [k, v] : extra.items()) j[k] = v;
        j["platforms"] = {{"linux-x86_64", {{"url", server.url("/files/korvane")}, {"signature", signature}}}};
        for (const char* folder : {"stable", "dev"}) {
            route(fmt::format("HEAD /{}/latest.json", folder), {200, {}, ""});
            route(fmt::format("GET /{}/latest.json", folder), {200, {{"Content-Type", "application/json"}}, j.dump()});
        }
        route("GET /files/korvane", {200, {}, file});
    }
    void set_config(const std::function<void(Config&)>& change) {
        auto g = app.state->config.lock();
        change(*g);
    }
    cmd::Result call(const std::string& name) { return fakes::call(table, ctx, name, json::Json::object()); }
    std::string error_of(const std::string& name) {
        auto r = call(name);
        return r ? "answered " + r->dump() : r.error();
    }
    bool untouched() { return kv::testing::slurp(exe) == old_build && !app.desktop->restart_requested(); }
};

TEST(UpdateCommands, APinnedInstallIsFrozenWithoutARequest) {
    for (const char* pinned : {"0.2.50", ""}) {
        SCOPED_TRACE(pinned);
        UpdateFixture f;
        f.set_config([&](Config& c) { c.pinned_version = pinned; });
        const std::string text =
            fmt::format("Этот инсталл заморожен на версии {}. Обновления не проверяются.", pinned);
        EXPECT_EQ(f.error_of("check_update"), text);
        EXPECT_EQ(f.error_of("install_update"), text);
        EXPECT_TRUE(f.server.requests().empty());
        EXPECT_TRUE(f.untouched());
    }
}

TEST(UpdateCommands, BusyComponentsRefuseTheInstallBeforeAnythingElse) {
    UpdateFixture f;
    f.set_config([](Config& c) { c.pinned_version = "0.2.50"; });
    auto view = [](const char* name, json::Json status) { return json::Json{{"id", name}, {"name", name}, {"status", status}}; };
    f.app.supervisor->views = json::Json::array({
        view("Шлюз", {{"state", "running"}}),
        view("Распознавание", {{"state", "starting"}}),
        view("Модель", {{"state", "unhealthy"}, {"reason", "нет ответа"}}),
        view("Голос", {{"state", "installing"}}),
        view("Почта", {{"state", "failed"}, {"reason", "код 1"}}),
    });
    EXPECT_EQ(f.error_of("install_update"), "Сейчас перезапускаться нельзя: Распознавание, Голос ещё не в работе");
    EXPECT_TRUE(f.server.requests().empty());

    // Settled components do not block: the freeze is what answers then.
    f.app.supervisor->views = json::Json::array({
        view("Модель", {{"state", "unhealthy"}, {"reason", "нет ответа"}}), view("Почта", {{"state", "failed"}, {"reason", "x"}}),
        view("Голос", {{"state", "not-installed"}}), view("Шлюз", {{"state", "stopped"}}), view("Диск", {{"state", "ready"}}),
    });
    EXPECT_EQ(f.error_of("install_update"), "Этот инсталл заморожен на версии 0.2.50. Обновления не проверяются.");
}

TEST(UpdateCommands, TheProbeAnswersForTheChannelsFolder) {
    UpdateFixture f;
    // beta has no folder on the server.
    f.set_config([](Config& c) { c.channel = Channel::beta; });
    const std::string none = "В канале «beta» пока нет ни одной сборки. Смените канал внизу боковой панели («канал обновлений»).";
    EXPECT_EQ(f.error_of("check_update"), none);
    EXPECT_EQ(f.error_of("install_update"), none);

    // A server that refuses HEAD fails, although its GET would succeed.
    f.set_config([](Config& c) { c.channel = Channel::stable; });
    f.route("HEAD /stable/latest.json", {405, {}, ""});
    const std::string refused = fmt::format("Сервер обновлений ответил 405 на {}", f.server.url("/stable/latest.json"));
    EXPECT_EQ(f.error_of("check_update"), refused);
    EXPECT_EQ(f.error_of("install_update"), refused);
    for (const auto& r : f.server.requests()) EXPECT_EQ(r.method, "HEAD") << r.path;

    // The probe sends nothing of its own: no User-Agent.
    for (const auto& r : f.server.requests()) EXPECT_FALSE(r.header("User-Agent")) << *r.header("User-Agent");
    EXPECT_TRUE(f.untouched());
}

TEST(UpdateCommands, NoContentPassesTheProbeAndMeansNoUpdate) {
    UpdateFixture f;
    f.route("HEAD /stable/latest.json", {204, {}, ""});
    f.route("GET /stable/latest.json", {204, {}, ""});
    auto r = f.call("check_update");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(f.error_of("install_update"), "обновлений нет");
    EXPECT_TRUE(f.untouched());
}

TEST(UpdateCommands, AnUnreadableReleaseSaysNothingWasInstalledAndWhatToDo) {
    UpdateFixture f;
    f.route("GET /stable/latest.json", {200, {}, "<html>не описание</html>"});
    const std::string why = "описание сборки на сервере не читается";
    const std::string next = "Повторите проверку позже или смените канал внизу боковой панели («канал обновлений»).";
    EXPECT_EQ(f.error_of("check_update"),
              "Не узнать, есть ли обновление: " + why + ". Ничего не установлено, работающая версия не тронута. " + next);
    EXPECT_EQ(f.error_of("install_update"), "Обновление не установлено: " + why + ". Работающая версия не тронута. " + next);
    EXPECT_TRUE(f.untouched());
}

TEST(UpdateCommands, ASilentServerEndsTheProbeAtItsLimit) {
    UpdateFixture f;
    // Far longer than the five seconds: only the probe's own limit can end the wait.
    f.route("HEAD /stable/latest.json", {200, {}, "", std::chrono::seconds(60)});
    auto text = f.error_of("check_update");
    EXPECT_EQ(text, "Сервер обновлений недоступен: сервер не ответил вовремя");
}

TEST(UpdateCommands, CheckTellsTheOfferedReleaseAndNothingForTheRunningOne) {
    UpdateFixture f;
    auto r = f.call("check_update");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(),
              R"({"version":"0.2.56","current_version":"0.2.55","notes":"Исправления","date":"2025-03-01 12:00:00.0 +00:00:00"})");

    f.release("0.2.57", kNewBuild, f.signer.sign(kNewBuild), json::Json::object());
    r = f.call("check_update");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"version":"0.2.57","current_version":"0.2.55","notes":null,"date":null})");

    f.release("0.2.55", kNewBuild, f.signer.sign(kNewBuild));
    r = f.call("check_update");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(f.error_of("install_update"), "обновлений нет");
    EXPECT_TRUE(f.untouched());
    EXPECT_FALSE(f.app.log.has("stop_all begin"));
}

TEST(UpdateCommands, TheDevChannelAsksOnlyItsOwnFolder) {
    UpdateFixture f;
    f.set_config([](Config& c) { c.channel = Channel::dev; });
    ASSERT_TRUE(f.call("check_update"));
    auto seen = f.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "HEAD /dev/latest.json");
    EXPECT_EQ(seen[1].method + " " + seen[1].path, "GET /dev/latest.json");
}

TEST(UpdateCommands, ADownloadThatFailsItsChecksLeavesEverythingAsItWas) {
    // The updater's reason, said in Russian, inside a sentence that says nothing changed and what to do.
    const std::string intact = ". Работающая версия не тронута. ";
    const std::string signature = "Такую сборку ставить нельзя: дождитесь следующей и проверьте снова.";
    const std::pair<const char*, std::string> cases[] = {
        {"tampered", "Обновление не установлено: подпись сборки не сошлась" + intact + signature},
        {"garbage", "Обновление не установлено: подпись сборки не читается" + intact + signature},
        {"script", "Обновление не установлено: на сервере лежит не программа Korvane" + intact +
                       "Дождитесь следующей сборки."},
        {"missing", "Обновление не установлено: сборка не скачалась, сервер ответил 404 (не найдено)" + intact +
                        "Проверьте сеть и нажмите «Обновления» ещё раз."},
        // A signed older build offered as the newer release is still the older build.
        {"older", "Обновление не установлено: Загруженный файл — версия 0.2.40, а предложена 0.2.56" + intact +
                      "Попробуйте ещё раз позже."},
        {"unmarked", "Обновление не установлено: Загруженный файл не называет своей версии" + intact +
                         "Попробуйте ещё раз позже."},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        UpdateFixture f;
        std::string_view w = what;
        if (w == "tampered") f.release("0.2.56", kNewBuild + "x", f.signer.sign(kNewBuild));
        if (w == "garbage") f.release("0.2.56", kNewBuild, "garbage!");
        if (w == "missing") f.route("GET /files/korvane", {404, {}, "нет"});
        if (w == "script") {
            const std::string script = build_of("#!/bin/sh\n", "0.2.56");
            f.release("0.2.56", script, f.signer.sign(script));
        }
        if (w == "older") {
            const std::string older = build_of("\x7f" "ELF", "0.2.40");
            f.release("0.2.56", older, f.signer.sign(older));
        }
        if (w == "unmarked") {
            const std::string unmarked = std::string("\x7f" "ELF") + "korvane 0.2.56";
            f.release("0.2.56", unmarked, f.signer.sign(unmarked));
        }
        EXPECT_EQ(f.error_of("install_update"), text);
        EXPECT_TRUE(f.untouched());
        // Nothing of the download is left beside the executable.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(f.exe.parent_path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"korvane"});
        EXPECT_TRUE(f.app.log.all().empty());
    }
}

TEST(UpdateCommands, AnInstallReplacesTheExecutableThenStopsAndRestarts) {
    UpdateFixture f;
    auto r = f.call("install_update");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(kv::testing::slurp(f.exe), kNewBuild);
    struct stat st {};
    ASSERT_EQ(::stat(f.exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(f.app.desktop->restart_requested());
    // The recording is saved first, then the components go, then the program restarts.
    EXPECT_EQ(f.app.log.all(),
              (std::vector<std::string>{"recorder shutdown", "stop_all begin", "stop_all end", "restart"}));

    auto seen = f.server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].method + " " + seen[2].path, "GET /files/korvane");
    EXPECT_EQ(seen[2].header("Accept"), "application/octet-stream");
}

TEST(UpdateCommands, TwoInstallsAtOnceReplaceTheExecutableOnce) {
    UpdateFixture f;
    // The first install's download waits until the test lets it go.
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    f.server.set_handler([&](const RecordedRequest& r) {
        if (r.path == "/files/korvane") {
            std::unique_lock l(m);
            cv.wait(l, [&] { return go; });
        }
        std::lock_guard l(f.m);
        auto it = f.routes.find(r.method + " " + r.path);
        return it == f.routes.end() ? FakeResponse{404, {}, ""} : it->second;
    });
    cmd::Result first, second;
    std::thread one([&] { first = f.call("install_update"); });
    ASSERT_TRUE(f.server.wait_for_requests(3, std::chrono::seconds(30)));
    std::thread two([&] { second = f.call("install_update"); });
    {
        std::lock_guard l(m);
        go = true;
    }
    cv.notify_all();
    one.join();
    two.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Обновление уже установлено, Korvane перезапускается");
    EXPECT_EQ(f.server.requests().size(), 3u);
    EXPECT_EQ(f.app.log.count("stop_all begin"), 1u);
}

TEST(UpdateCommands, AFailedInstallLetsTheNextOneTryAfresh) {
    UpdateFixture f;
    f.release("0.2.56", kNewBuild + "x", f.signer.sign(kNewBuild));
    EXPECT_TRUE(f.error_of("install_update").starts_with("Обновление не установлено: подпись сборки не сошлась."));
    f.release("0.2.56", kNewBuild, f.signer.sign(kNewBuild));
    auto r = f.call("install_update");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(kv::testing::slurp(f.exe), kNewBuild);
}

}  // namespace
}  // namespace kv
