// The whole road: `korvane --headless` serves the page and the bridge, `korvane-call` reaches it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/url.h"
#include "bridge/client.h"
#include "bridge/info.h"
#include "brain/test_brain.h"
#include "brain/test_keys.h"
#include "guestbot/course.h"
#include "jobs/gcal.h"
#include "link/key.h"
#include "link/trust.h"
#include "settings/config.h"
#include "settings/state.h"
#include "platform/audio.h"
#include "processing/stand_ins.h"
#include "recorder/meeting.h"
#include "testing/fake_http.h"
#include "testing/google_peer.h"
#include "testing/runtime_identity.h"
#include "fal/fake_fal.h"
#include "telegram/fake_bot_api.h"
#include "testing/testing.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
};

// Starts a program with an explicit environment; stdout and stderr come back through pipes.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char*> a, e;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        e.push_back(nullptr);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    return {pid, out[0], err[0]};
}

// Reads until a line ends or the time is up.
std::string read_line(int fd, int timeout_ms) {
    std::string line;
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

// The page address: the first line that is one (log lines of the start, such as the database's, come before it).
std::string read_address(int fd) {
    for (int i = 0; i < 20; ++i) {
        std::string line = read_line(fd, 10000);
        if (line.empty() || line.starts_with("http://")) return line;
    }
    return {};
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
}

struct Ran {
    int code;
    std::string out, err;
};

Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    Child c = spawn(argv, env);
    std::string out = read_all(c.out), err = read_all(c.err);
    int status = 0;
    waitpid(c.pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err};
}

// The environment of a private instance: its own home and state folder, a free port, no display, and no session
// bus: its keys are kept in its own secrets.env, since the session's keyring is shared by every test of the run and
// a key left there would show as set on another test's fresh start.
std::vector<std::string> instance_env(const fs::path& dir) {
    std::vector<std::string> env = {"HOME=" + dir.string(), "KORVANE_STATE_DIR=" + (dir / "state").string(),
                                    "KORVANE_UI_PORT=0", "KORVANE_RUNTIME=" + (dir / "runtime").string(),
                                    "KORVANE_MANIFESTS=" + (dir / "manifests").string(),
                                    "PATH=/usr/bin:/bin"};
    // A sanitizer build's child keeps the run's options, its suppressions of uninstrumented libraries among them.
    for (const char* keep : {"XDG_RUNTIME_DIR", "ASAN_OPTIONS", "LSAN_OPTIONS",
                             "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    return env;
}

// A failed assertion must not leave the application running.
struct Reaper {
    pid_t& pid;
    ~Reaper() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Where a started instance serves its page: the port and token of the address it printed
// (http://127.0.0.1:PORT/index.html#token=TOKEN); when it printed none, why: the instance is ended first and its
// exit status and standard error are told.
struct PageAddress {
    std::uint16_t port = 0;
    std::string token;
};
std::expected<PageAddress, std::string> page_address(Child& app) {
    std::string address = read_address(app.out);
    if (address.empty()) {
        int status = 0;
        kill(app.pid, SIGKILL);
        waitpid(app.pid, &status, 0);
        app.pid = -1;
        return std::unexpected("no page address printed (status " + std::to_string(status) + "): " + read_all(app.err));
    }
    auto colon = address.find(':', 7), slash = address.find('/', colon);
    if (slash == std::string::npos) return std::unexpected("not a page address: " + address);
    return PageAddress{static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1, slash - colon - 1))),
                       address.substr(address.find("#token=") + 7)};
}

// Waits for the process to end, at most `limit`; its exit status, none while it still runs.
std::optional<int> wait_for_exit(pid_t& pid, std::chrono::seconds limit) {
    int status = 0;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// Asks the application to end, expects the clean exit code, and gives what it wrote on stderr.
std::string end_cleanly(Child& app) {
    kill(app.pid, SIGTERM);
    int status = 0;
    waitpid(app.pid, &status, 0);
    app.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    read_all(app.out);
    return read_all(app.err);
}

// Asks the application to end while something still waits and expects it gone cleanly well within the way
// out's bound of 10 s (a quit that waits for nothing takes a fraction of a second; what it waited for ends at
// the bound, or at a limit of its own as long): within half of it, and no line says the bound ran out. What it
// wrote on stderr.
std::string quit_without_waiting(Child& app) {
    kill(app.pid, SIGTERM);
    auto status = wait_for_exit(app.pid, std::chrono::seconds(5));
    EXPECT_TRUE(status) << "still running 5 s after the quit";
    if (!status) status = wait_for_exit(app.pid, std::chrono::seconds(30));
    if (!status) return {};
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    read_all(app.out);
    std::string err = read_all(app.err);
    EXPECT_EQ(err.find("не закончилась"), std::string::npos) << err;
    return err;
}

}  // namespace

TEST(Headless, ServesThePageAndAnswersKorvaneCall) {
    kv::testing::TempDir dir;
    fs::path state = dir / "state";
    std::vector<std::string> env = instance_env(dir.path());
    std::string bin = kv::testing::bin_dir().string();

    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    std::string address = read_address(app.out);
    ASSERT_FALSE(address.empty()) << "no page address printed";
    auto info = bridge::read_info(state);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(address, fmt::format("http://127.0.0.1:{}/index.html#token={}", info->port, info->token));

    auto page = bridge::http_get(info->port, "/index.html");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->status, 200u);
    EXPECT_NE(page->body.find("id=\"root\""), std::string::npos);

    Ran secrets = run({bin + "/korvane-call", "secrets_status", "{}"}, env);
    EXPECT_EQ(secrets.code, 0) << secrets.err;
    auto rows = json::Json::parse(secrets.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << secrets.out;
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(rows[0]["name"], "ANTHROPIC_API_KEY");
    EXPECT_EQ(rows[15]["name"], "HF_TOKEN");
    EXPECT_EQ(secrets.out.back(), '\n');
    EXPECT_EQ(secrets.out.find('\n'), secrets.out.size() - 1);  // compact: one line

    Ran config = run({bin + "/korvane-call", "get_config"}, env);
    EXPECT_EQ(config.code, 0) << config.err;
    EXPECT_EQ(json::Json::parse(config.out)["mode"], "recorder");

    // No link and no answer yet: the local zero view; the recorder mode asks the router, whose runtime is absent.
    Ran spending = run({bin + "/korvane-call", "brain_spending"}, env);
    EXPECT_EQ(spending.code, 0) << spending.err;
    EXPECT_EQ(spending.out,
              R"({"spent":0.0,"limit":0.0,"share":0.0,"by_source":{},"cloud_allowed":true,"warning":null})" "\n");
    Ran ready = run({bin + "/korvane-call", "brain_ready"}, env);
    EXPECT_EQ(ready.code, 0) << ready.err;
    EXPECT_EQ(ready.out, "false\n");

    Ran refused = run({bin + "/korvane-call", "retry_meeting", "{}"}, env);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "invalid args `id` for command `retry_meeting`: command retry_meeting missing required key id\n");
    Ran unknown = run({bin + "/korvane-call", "Get_config", "{}"}, env);
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "Command Get_config not found\n");

    std::string err = end_cleanly(app);
    EXPECT_EQ(err.find(info->token), std::string::npos);
    EXPECT_FALSE(fs::exists(bridge::info_path(state)));
    // No identity in this home: the command-line backend, announced once.
    std::size_t first = err.find("личности устройства нет (");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("личности устройства нет (", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find(") — говорим через CLI, это медленно\n", first), std::string::npos) << err;

    // With nothing running, korvane-call says so and fails.
    Ran gone = run({bin + "/korvane-call", "get_config"}, env);
    EXPECT_EQ(gone.code, 1);
    EXPECT_TRUE(gone.err.starts_with("Korvane не найдена (bridge.json)")) << gone.err;
}

// The agent's file road and the settings it writes, through korvane-call to a headless instance.
TEST(Headless, AgentFilesAndSettingsThroughKorvaneCall) {
    kv::testing::TempDir dir;
    fs::path state = dir / "state";
    fs::path workspace = dir / "QuobbSpace";
    // The workspace and its project folder exist, as the agent's first start leaves them.
    fs::create_directories(workspace / "проект");
    std::vector<std::string> env = instance_env(dir.path());
    std::string bin = kv::testing::bin_dir().string();
    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";
    auto call = [&](const std::string& command, const json::Json& args) {
        return run({bin + "/korvane-call", command, args.dump()}, env);
    };
    auto value = [&](const std::string& command, const json::Json& args) {
        Ran r = call(command, args);
        EXPECT_EQ(r.code, 0) << command << ": " << r.err;
        return json::Json::parse(r.out, nullptr, false);
    };

    // Written into the project folder, listed, deleted into the trash and brought back.
    const std::string note = "проект/заметка.md";
    EXPECT_EQ(value("fs_write", {{"path", note}, {"text", "привет"}}), note);
    EXPECT_EQ(kv::testing::slurp(workspace / "проект" / "заметка.md"), "привет");
    EXPECT_EQ(value("fs_list", {{"path", "проект"}}),
              json::Json::parse(R"([{"name":"заметка.md","is_dir":false,"size":12}])"));
    json::Json grave = value("fs_delete", {{"path", note}});
    ASSERT_TRUE(grave.is_string());
    EXPECT_TRUE(grave.get<std::string>().starts_with((workspace / ".trash").string())) << grave;
    EXPECT_FALSE(fs::exists(workspace / "проект" / "заметка.md"));
    EXPECT_EQ(value("fs_list", {{"path", "проект"}}), json::Json::array());
    EXPECT_EQ(value("fs_list", {{"path", ""}}).dump().find(".trash"), std::string::npos);
    EXPECT_EQ(value("fs_restore", {{"grave", grave}, {"to", note}}), note);
    EXPECT_EQ(kv::testing::slurp(workspace / "проект" / "заметка.md"), "привет");

    // Read-only: the level is saved, and a write is refused with its reason and journaled as refused.
    EXPECT_EQ(value("set_sandbox_level", {{"level", "read-only"}}), nullptr);
    EXPECT_EQ(json::Json::parse(kv::testing::slurp(state / "korvane.json"))["sandbox_level"], "read-only");
    Ran refused = call("fs_write", {{"path", note}, {"text", "другое"}});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "на этом уровне прав запись запрещена\n");
    EXPECT_EQ(kv::testing::slurp(workspace / "проект" / "заметка.md"), "привет");
    Ran wrong_level = call("set_sandbox_level", {{"level", "everything"}});
    EXPECT_EQ(wrong_level.code, 1);

    json::Json feed = value("fs_feed", json::Json::object());
    ASSERT_TRUE(feed.is_array()) << feed;
    std::vector<std::string> acts;
    for (const auto& a : feed) acts.push_back(a["what"].get<std::string>() + " " + a["path"].get<std::string>());
    EXPECT_EQ(acts, (std::vector<std::string>{"write " + note, "delete " + note, "restore " + note, "write " + note}));
    ASSERT_EQ(feed.size(), 4u);
    EXPECT_EQ(feed[0]["size"], 12);
    EXPECT_EQ(feed[0]["refused"], nullptr);
    EXPECT_EQ(feed[3]["refused"], "на этом уровне прав запись запрещена");

    // Settings: the answer is the whole record, and korvane.json holds it in the pretty form.
    json::Json before = value("get_config", json::Json::object());
    EXPECT_EQ(before["sandbox_level"], "read-only");
    Ran changed = call("set_channel", {{"channel", "beta"}});
    ASSERT_EQ(changed.code, 0) << changed.err;
    json::Json after = json::Json::parse(changed.out);
    EXPECT_EQ(after["channel"], "beta");
    json::Json expected = before;
    expected["channel"] = "beta";
    EXPECT_EQ(after, expected);
    std::string file = kv::testing::slurp(state / "korvane.json");
    EXPECT_EQ(file, after.dump(2));
    EXPECT_TRUE(file.starts_with("{\n  \"")) << file;
    EXPECT_NE(file.find("\n  \"channel\": \"beta\""), std::string::npos) << file;
    EXPECT_EQ(value("get_config", json::Json::object()), after);
    Ran bad_channel = call("set_channel", {{"channel", "nightly"}});
    EXPECT_EQ(bad_channel.code, 1);
    EXPECT_EQ(kv::testing::slurp(state / "korvane.json"), file);

    end_cleanly(app);
}

namespace {

// A port that was free a moment ago: the second launch is about a fixed port, not "any free one".
std::uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

std::vector<std::string> on_port(std::vector<std::string> env, std::uint16_t port) {
    for (auto& e : env)
        if (e.starts_with("KORVANE_UI_PORT=")) e = fmt::format("KORVANE_UI_PORT={}", port);
    return env;
}

}  // namespace

// Launching again while Korvane runs brings the running one forward and ends at once, without counting a start.
// A recording by hand through korvane-call, with the real sound server of scripts/with-services.
TEST(Headless, RecordsByHandThroughKorvaneCall) {
    if (!platform::audio::system_audio()->default_devices()) GTEST_SKIP() << "skipped: no sound server answers";
    kv::testing::TempDir dir;
    std::vector<std::string> env = instance_env(dir.path());
    std::string bin = kv::testing::bin_dir().string();
    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";
    auto call = [&](const std::string& command) { return run({bin + "/korvane-call", command, "{}"}, env); };

    Ran first = call("record_now");
    ASSERT_EQ(first.code, 0) << first.err;
    auto started = json::Json::parse(first.out, nullptr, false);
    ASSERT_EQ(started.value("state", ""), "recording") << first.out;
    EXPECT_EQ(started["trigger"], "manual");
    const std::string path = started["path"].get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), dir / "Korvane" / "meetings" / "inbox");
    Ran second = call("record_now");
    EXPECT_EQ(json::Json::parse(second.out, nullptr, false).value("path", ""), path) << second.out;

    Ran stopped = call("stop_recording");
    EXPECT_EQ(stopped.out, "{\"state\":\"watching\"}\n") << stopped.err;
    auto record = recorder::read_meeting(path);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->state, recorder::MeetingState::finished);
    end_cleanly(app);
}

// A second start on the same state folder while a recording runs, with any free port asked for, so that the port
// cannot tell the two apart: it ends at once with one line, and the recording goes on whole.
TEST(Headless, ASecondStartDuringARecordingEndsAndLeavesTheRecordingWhole) {
    if (!platform::audio::system_audio()->default_devices()) GTEST_SKIP() << "skipped: no sound server answers";
    kv::testing::TempDir dir;
    std::vector<std::string> env = instance_env(dir.path());
    std::string bin = kv::testing::bin_dir().string();
    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    const std::string address = read_address(app.out);
    ASSERT_FALSE(address.empty()) << "no page address printed";
    auto call = [&](const std::string& command) { return run({bin + "/korvane-call", command, "{}"}, env); };
    Ran started = call("record_now");
    auto status = json::Json::parse(started.out, nullptr, false);
    ASSERT_EQ(status.value("state", ""), "recording") << started.out << started.err;
    const fs::path path = status["path"].get<std::string>();
    std::string boot = kv::testing::slurp(dir / "state" / "boot.json");

    Child second = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(second.pid, 0);
    Reaper second_reaper{second.pid};
    EXPECT_EQ(read_line(second.out, 30000), "Korvane уже запущена без окна — её страница:");
    EXPECT_EQ(read_line(second.out, 30000), address);
    int code = -1;
    EXPECT_TRUE(kv::testing::eventually([&] {
        int st = 0;
        if (waitpid(second.pid, &st, WNOHANG) != second.pid) return false;
        second.pid = -1;
        code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return true;
    }, std::chrono::seconds(30)));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_all(second.out), "");
    read_all(second.err);
    EXPECT_EQ(kv::testing::slurp(dir / "state" / "boot.json"), boot);
    EXPECT_EQ(recorder::read_meeting(path).value().state, recorder::MeetingState::recording);

    Ran stopped = call("stop_recording");
    EXPECT_EQ(stopped.out, "{\"state\":\"watching\"}\n") << stopped.err;
    auto record = recorder::read_meeting(path);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->state, recorder::MeetingState::finished);
    for (const auto& t : record->tracks) EXPECT_TRUE(fs::exists(path / t.file)) << t.file;
    end_cleanly(app);
}

// The running one has no window to show: the second launch prints its page's address, the one it printed itself.
TEST(Headless, ASecondLaunchPrintsTheRunningPagesAddressAndEndsCleanly) {
    kv::testing::TempDir dir;
    std::uint16_t port = free_port();
    std::vector<std::string> env = on_port(instance_env(dir.path()), port);
    std::string bin = kv::testing::bin_dir().string();
    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    const std::string address = read_address(app.out);
    ASSERT_FALSE(address.empty()) << "no page address printed";
    std::string boot = kv::testing::slurp(dir / "state" / "boot.json");

    // With another port asked for, so only bridge.json can name the running one's.
    Ran second = run({bin + "/korvane", "--headless"}, on_port(instance_env(dir.path()), free_port()));
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, "Korvane уже запущена без окна — её страница:\n" + address + "\n");
    EXPECT_EQ(kv::testing::slurp(dir / "state" / "boot.json"), boot);
    // The first one still serves.
    EXPECT_EQ(run({bin + "/korvane-call", "get_config"}, env).code, 0);
    end_cleanly(app);
}

// Another program on the port (even with a stale bridge.json naming it) keeps the port error and its exit code.
TEST(Headless, APortHeldByAnotherProgramStillFails) {
    kv::testing::TempDir dir;
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t port = ntohs(a.sin_port);
    ASSERT_TRUE(bridge::write_info(dir / "state", bridge::Info{port, "stale"}));

    Ran launched = run({kv::testing::bin_dir().string() + "/korvane", "--headless"},
                       on_port(instance_env(dir.path()), port));
    close(holder);
    EXPECT_EQ(launched.code, 101);
    EXPECT_NE(launched.err.find(fmt::format("порт {} занят", port)), std::string::npos) << launched.err;
}

// Every way the manifest load can fail reaches the interface as the load error, with no components; a sound
// folder gives no error.
TEST(Headless, ManifestLoadFailuresAreTheLoadError) {
    const std::string bin = kv::testing::bin_dir().string();
    auto tool = [](const std::string& id, const std::string& extra = "") {
        return fmt::format(R"({{"id":"{}","name":"{}","kind":"tool"{}}})", id, id, extra);
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path& manifests)> make;
        std::function<json::Json(const fs::path& manifests)> error;
    };
    const Case cases[] = {
        {"no folder", [](const fs::path&) {},
         [](const fs::path& m) {
             return fmt::format("не прочитать каталог манифестов {}: файла нет", m.string());
         }},
        {"a folder named like a manifest", [](const fs::path& m) { fs::create_directories(m / "old.json"); },
         [](const fs::path& m) {
             return fmt::format("не прочитать каталог манифестов {}: это папка, а не файл", (m / "old.json").string());
         }},
        {"a broken manifest",
         [&](const fs::path& m) {
             kv::testing::spit(m / "a.json", tool("a"));
             kv::testing::spit(m / "b.json", R"({"id":"b","name":"B","kind":"Tool"})");
         },
         [](const fs::path& m) {
             return fmt::format("манифест {} не разобрать: поле «kind»: значения «Tool» нет — можно service или tool "
                                "(строка 1, столбец 34)",
                                (m / "b.json").string());
         }},
        {"one id twice",
         [&](const fs::path& m) {
             kv::testing::spit(m / "a.json", tool("agent"));
             kv::testing::spit(m / "b.json", tool("agent"));
         },
         [](const fs::path&) { return "компонент agent объявлен дважды"; }},
        {"a service without start",
         [&](const fs::path& m) { kv::testing::spit(m / "a.json", R"({"id":"gw","name":"GW","kind":"service"})"); },
         [](const fs::path&) { return "сервис gw не указывает, чем запускаться (start)"; }},
        {"an unknown dependency",
         [&](const fs::path& m) { kv::testing::spit(m / "a.json", tool("a", R"(,"depends_on":["ghost"])")); },
         [](const fs::path&) { return "компонент a зависит от неизвестного ghost"; }},
        {"a cycle",
         [&](const fs::path& m) {
             kv::testing::spit(m / "a.json", tool("a", R"(,"depends_on":["b"])"));
             kv::testing::spit(m / "b.json", tool("b", R"(,"depends_on":["a"])"));
         },
         [](const fs::path&) { return "цикл в зависимостях: a, b"; }},
        {"a sound folder", [&](const fs::path& m) { kv::testing::spit(m / "a.json", tool("a")); },
         [](const fs::path&) { return json::Json(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kv::testing::TempDir dir;
        fs::path manifests = dir / "manifests";
        c.make(manifests);
        std::vector<std::string> env = instance_env(dir.path());
        Child app = spawn({bin + "/korvane", "--headless"}, env);
        ASSERT_GT(app.pid, 0);
        Reaper reaper{app.pid};
        ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";
        Ran error = run({bin + "/korvane-call", "load_error"}, env);
        EXPECT_EQ(error.code, 0) << error.err;
        EXPECT_EQ(json::Json::parse(error.out, nullptr, false), c.error(manifests));
        Ran components = run({bin + "/korvane-call", "components"}, env);
        EXPECT_EQ(components.code, 0) << components.err;
        auto rows = json::Json::parse(components.out, nullptr, false);
        // A failed load leaves no components; the sound folder's one tool is listed.
        ASSERT_TRUE(rows.is_array());
        EXPECT_EQ(rows.size(), c.error(manifests).is_null() ? 1u : 0u);
        // Nothing about the load goes to standard error.
        EXPECT_EQ(end_cleanly(app).find("манифест"), std::string::npos);
    }
}

// A state folder that cannot be made: the start goes on with one line about bridge.json, the page is served and
// a change of settings answers the save error.
TEST(Headless, AnUnwritableStateFolderStillServesThePage) {
    kv::testing::TempDir dir;
    kv::testing::spit(dir / "file", "not a folder");
    std::vector<std::string> env = instance_env(dir.path());
    for (auto& e : env)
        if (e.starts_with("KORVANE_STATE_DIR=")) e = "KORVANE_STATE_DIR=" + (dir / "file" / "state").string();
    std::string bin = kv::testing::bin_dir().string();

    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    auto address = page_address(app);
    ASSERT_TRUE(address) << address.error();
    const auto [port, token] = *address;

    auto page = bridge::http_get(port, "/index.html");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->status, 200u);

    bridge::ClientOptions o;
    o.port = port;
    o.token = token;
    o.label = "main";
    auto client = bridge::Client::connect(o);
    ASSERT_TRUE(client) << client.error();
    auto config = (*client)->call("get_config", "{}", std::chrono::seconds(10));
    ASSERT_TRUE(config && config->ok) << (config ? config->error : config.error());
    auto saved = (*client)->call("set_channel", R"({"channel":"beta"})", std::chrono::seconds(10));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(saved->ok);
    EXPECT_NE(saved->error.find("Not a directory"), std::string::npos) << saved->error;
    client->reset();

    std::string err = end_cleanly(app);
    std::size_t bridge_lines = 0;
    for (std::size_t at = 0; (at = err.find("не записать bridge.json", at)) != std::string::npos; ++at) ++bridge_lines;
    EXPECT_EQ(bridge_lines, 1u) << err;
}

namespace {

// An agent runtime's identity in the instance's home: an Ed25519 key, a device token; the key's PEM file beside it.
fs::path write_identity(const fs::path& home) {
    std::string pem = kv::testing::write_runtime_identity(home / ".openquobb-korvane" / "identity");
    kv::testing::spit(home / "device.pem", pem);
    return home / "device.pem";
}

}  // namespace

TEST(Headless, WithAnIdentityTheRouterAsksTheGateway) {
    for (const char* health : {"200", "503"}) {
        SCOPED_TRACE(health);
        kv::testing::TempDir dir;
        fs::path pem = write_identity(dir.path());
        std::string bin = kv::testing::bin_dir().string();
        fs::path log = dir / "gateway.log";
        Child gateway = spawn({bin + "/korvane-fake-gateway", "--port", "0", "--device-key", pem.string(),
                               "--health-status", health, "--log", log.string()},
                              {"PATH=/usr/bin:/bin"});
        ASSERT_GT(gateway.pid, 0);
        Reaper gateway_reaper{gateway.pid};
        std::string listening = read_line(gateway.out, 10000);
        ASSERT_TRUE(listening.starts_with("listening ")) << listening;

        std::vector<std::string> env = instance_env(dir.path());
        env.push_back("KORVANE_GATEWAY_PORT=" + listening.substr(10));
        Child app = spawn({bin + "/korvane", "--headless"}, env);
        ASSERT_GT(app.pid, 0);
        Reaper reaper{app.pid};
        ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";
        Ran ready = run({bin + "/korvane-call", "brain_ready"}, env);
        EXPECT_EQ(ready.code, 0) << ready.err;
        EXPECT_EQ(ready.out, std::string(health) == "200" ? "true\n" : "false\n");
        // A health check opens no connection and sends no frame.
        EXPECT_EQ(kv::testing::slurp(log), "");
        std::string err = end_cleanly(app);
        EXPECT_EQ(err.find("личности устройства нет"), std::string::npos) << err;
    }
}

namespace {

// Whether a connection to this port on 127.0.0.1 is open: the listener's side of it, established.
bool connection_open_to(const std::string& port) {
    const std::string local = fmt::format("0100007F:{:04X}", std::stoi(port));
    std::istringstream table(kv::testing::slurp("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state;
        fields >> slot >> from >> to >> state;
        if (from == local && state == "01") return true;
    }
    return false;
}

}  // namespace

// A quit while a job run by hand waits at the agent runtime's gateway: one that takes the connection and never
// upgrades it, one that never answers the login, one that never answers the ask, one that thinks a minute between
// two pieces. Each wait ends with the quit, well inside the way out's bound of 10 s, and the job's record says the
// quit cut the run off.
TEST(Headless, AQuitWhileAJobWaitsAtASilentGatewayIsQuickAndTheRunIsRecordedCutOff) {
    const std::vector<std::vector<std::string>> gateways = {
        {"--silent", "upgrade"}, {"--silent", "login"}, {"--silent", "asks"}, {"--delta-gap-ms", "60000"}};
    for (const auto& how : gateways) {
        SCOPED_TRACE(how[0] + " " + how[1]);
        kv::testing::TempDir dir;
        fs::path pem = write_identity(dir.path());
        std::string bin = kv::testing::bin_dir().string();
        fs::path log = dir / "gateway.log";
        std::vector<std::string> args = {bin + "/korvane-fake-gateway", "--port", "0", "--device-key", pem.string(),
                                         "--log", log.string()};
        args.insert(args.end(), how.begin(), how.end());
        Child gateway = spawn(args, {"PATH=/usr/bin:/bin"});
        ASSERT_GT(gateway.pid, 0);
        Reaper gateway_reaper{gateway.pid};
        std::string listening = read_line(gateway.out, 10000);
        ASSERT_TRUE(listening.starts_with("listening ")) << listening;
        const std::string port = listening.substr(10);
        // A job of the strong tier with no facts to gather: its run goes straight to the gateway.
        json::Json job = {{"id", "ask"},         {"name", "Вопрос"},
                          {"prompt", "Подумай"}, {"schedule", {{"kind", "every-hours"}, {"hours", 24}}},
                          {"strong", true},      {"enabled", false}};
        kv::testing::spit(dir / "state" / "jobs.json", json::Json{{"jobs", json::Json::array({job})}}.dump());

        std::vector<std::string> env = instance_env(dir.path());
        env.push_back("KORVANE_GATEWAY_PORT=" + port);
        Child app = spawn({bin + "/korvane", "--headless"}, env);
        ASSERT_GT(app.pid, 0);
        Reaper reaper{app.pid};
        ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";
        Child call = spawn({bin + "/korvane-call", "job_run", R"({"id":"ask"})"}, env);
        ASSERT_GT(call.pid, 0);
        Reaper call_reaper{call.pid};
        // The run waits where the gateway holds it.
        const std::string held_at = how[1] == "upgrade" ? "" : how[1] == "login" ? R"(\"method\":\"connect\")"
                                                                                  : R"(\"method\":\"agent\")";
        ASSERT_TRUE(kv::testing::eventually([&] {
            return held_at.empty() ? connection_open_to(port) : kv::testing::slurp(log).find(held_at) != std::string::npos;
        })) << kv::testing::slurp(log);
        EXPECT_EQ(waitpid(call.pid, nullptr, WNOHANG), 0) << "the run ended before the quit";

        kill(app.pid, SIGTERM);
        const auto status = wait_for_exit(app.pid, std::chrono::seconds(3));
        EXPECT_TRUE(status) << "still running 3 s after the quit";
        if (!status) ASSERT_TRUE(wait_for_exit(app.pid, std::chrono::seconds(30)));
        else EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        read_all(app.out);
        const std::string err = read_all(app.err);
        EXPECT_EQ(err.find("не закончилась"), std::string::npos) << err;
        read_all(call.out);
        read_all(call.err);
        waitpid(call.pid, nullptr, 0);
        call.pid = -1;

        auto saved = json::Json::parse(kv::testing::slurp(dir / "state" / "jobs.json"), nullptr, false);
        ASSERT_TRUE(saved.is_object()) << kv::testing::slurp(dir / "state" / "jobs.json");
        EXPECT_EQ(saved["jobs"][0]["last"]["state"], "failed") << saved.dump();
        EXPECT_EQ(saved["jobs"][0]["last"]["error"], "прервано: Korvane завершает работу") << saved.dump();
    }
}

// A crashing service started through korvane-call: its log and its row tell why, and a stop leaves nothing behind.
TEST(Headless, ACrashingServiceShowsItsLinesAndStopsWithoutLeftovers) {
    const std::string bin = kv::testing::bin_dir().string();
    kv::testing::TempDir dir;
    kv::testing::spit(dir / "manifests" / "crash.json",
                      R"({"id":"crash","name":"Crash","kind":"service",)"
                      R"("start":{"cmd":"sh","args":["-c","echo boom >&2; sleep 37.4242 & exit 3"]}})");
    std::vector<std::string> env = instance_env(dir.path());
    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";
    auto call = [&](const std::string& command, const std::string& args = "{}") {
        Ran r = run({bin + "/korvane-call", command, args}, env);
        EXPECT_EQ(r.code, 0) << command << ": " << r.err;
        return json::Json::parse(r.out, nullptr, false);
    };
    EXPECT_EQ(call("start_component", R"({"id":"crash"})"), nullptr);
    json::Json logs;
    auto has = [&](const std::string& text) {
        for (const auto& l : logs)
            if (l.value("text", "") == text) return true;
        return false;
    };
    for (int i = 0; i < 200 && !has("прожил 0 с, перезапуск через 1 с"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        logs = call("component_logs", R"({"id":"crash"})");
    }
    ASSERT_GE(logs.size(), 4u) << logs.dump();
    EXPECT_EQ(logs[0]["text"], "запускаю");
    EXPECT_TRUE(logs[1]["text"].get<std::string>().starts_with("запущен (pid ")) << logs.dump();
    EXPECT_TRUE(has("boom")) << logs.dump();
    EXPECT_TRUE(has("прожил 0 с, перезапуск через 1 с")) << logs.dump();
    auto rows = call("components");
    ASSERT_EQ(rows.size(), 1u);
    auto status = rows[0]["status"].dump();
    // Between the crash and the restart, or already running again.
    EXPECT_TRUE(status == R"({"state":"unhealthy","reason":"процесс упал с кодом 3"})" ||
                status == R"({"state":"running"})" || status == R"({"state":"starting"})")
        << status;
    EXPECT_GE(rows[0]["restarts"].get<int>(), 1);

    EXPECT_EQ(call("stop_component", R"({"id":"crash"})"), nullptr);
    rows = call("components");
    EXPECT_EQ(rows[0]["status"].dump(), R"({"state":"stopped"})");
    EXPECT_EQ(rows[0]["pid"], nullptr);
    // Neither the shell nor the sleep it left behind lives on.
    auto leftovers = [&] {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            auto cmdline = kv::testing::slurp(e.path() / "cmdline");
            if (cmdline.find("37.4242") != std::string::npos && cmdline.find("korvane-call") == std::string::npos)
                found.push_back(e.path().filename().string());
        }
        return found;
    };
    for (int i = 0; i < 100 && !leftovers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(leftovers().empty());
    end_cleanly(app);
}

// Every component command through korvane-call on a real supervisor: the restart's pause and new process, the mode
// commands with a settings file that cannot be written, the hardware report and the stop of everything.
TEST(Headless, ComponentCommandsThroughKorvaneCall) {
    const std::string bin = kv::testing::bin_dir().string();
    kv::testing::TempDir dir;
    auto service = [&](const std::string& id, const std::string& modes) {
        json::Json m = {{"id", id},
                        {"name", id},
                        {"kind", "service"},
                        {"modes", json::Json::parse(modes)},
                        {"start", {{"cmd", bin + "/korvane-test-child"}, {"args", {"--out", "я " + id + "\\n", "--sleep", "600000"}}}}};
        kv::testing::spit(dir / "manifests" / (id + ".json"), m.dump());
    };
    service("brain", R"(["standalone"])");
    service("notes", R"(["recorder"])");
    std::vector<std::string> env = instance_env(dir.path());
    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";
    auto call = [&](const std::string& command, const json::Json& args = json::Json::object()) {
        return run({bin + "/korvane-call", command, args.dump()}, env);
    };
    auto value = [&](const std::string& command, const json::Json& args = json::Json::object()) {
        Ran r = call(command, args);
        EXPECT_EQ(r.code, 0) << command << ": " << r.err;
        return json::Json::parse(r.out, nullptr, false);
    };
    auto row = [&](const std::string& id) {
        for (const auto& r : value("components"))
            if (r["id"] == id) return r;
        return json::Json();
    };
    auto running_pid = [&](const std::string& id) -> std::uint32_t {
        for (int i = 0; i < 400; ++i) {
            json::Json r = row(id);
            if (r["status"]["state"] == "running" && r["pid"].is_number()) return r["pid"].get<std::uint32_t>();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ADD_FAILURE() << id << " is not running: " << row(id).dump();
        return 0;
    };

    EXPECT_EQ(value("load_error"), nullptr);
    EXPECT_EQ(value("safe_mode"), nullptr);
    EXPECT_EQ(value("component_logs", {{"id", "brain"}}), json::Json::array());
    Ran unknown = call("component_logs", {{"id", "ghost"}});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "нет компонента ghost\n");
    json::Json probed = value("refresh_probes");
    EXPECT_EQ(probed, value("components"));
    EXPECT_EQ(probed.size(), 2u);

    // The hardware report, its keys in order.
    Ran hw = call("detect_hardware");
    ASSERT_EQ(hw.code, 0) << hw.err;
    EXPECT_TRUE(hw.out.starts_with(R"({"hardware":{"os":"linux x86_64","cpu":)")) << hw.out;
    json::Json report = json::Json::parse(hw.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : report["hardware"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"os", "cpu", "cores", "ram_mb", "free_disk_gb", "gpus", "unified_memory"}));
    EXPECT_TRUE(report["recommendation"]["mode"] == "recorder" || report["recommendation"]["mode"] == "standalone");

    // set_mode saves, answers the compact record and starts what the mode needs.
    Ran set = call("set_mode", {{"mode", "standalone"}});
    ASSERT_EQ(set.code, 0) << set.err;
    EXPECT_EQ(set.out.find('\n'), set.out.size() - 1);
    EXPECT_EQ(json::Json::parse(set.out), value("get_config"));
    EXPECT_EQ(json::Json::parse(set.out)["mode"], "standalone");
    EXPECT_EQ(json::Json::parse(kv::testing::slurp(dir / "state" / "korvane.json"))["mode"], "standalone");
    std::uint32_t first = running_pid("brain");
    EXPECT_EQ(row("notes")["status"]["state"], "stopped");
    json::Json lines;
    for (int i = 0; i < 200; ++i) {
        lines = value("component_logs", {{"id", "brain"}});
        if (lines.dump().find("я brain") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_NE(lines.dump().find(R"({"stream":"stdout","text":"я brain","at_ms":)"), std::string::npos) << lines.dump();

    // Restart: the pause of two seconds, then a new process.
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(value("restart_component", {{"id", "brain"}}), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    std::uint32_t second = running_pid("brain");
    EXPECT_NE(second, first);
    for (int i = 0; i < 200 && process::is_alive(static_cast<pid_t>(first)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(process::is_alive(static_cast<pid_t>(first)));

    // The state folder below a regular file: korvane-call finds the bridge where the folder went.
    fs::path moved = dir / "moved";
    fs::rename(dir / "state", moved);
    kv::testing::spit(dir / "state", "not a folder");
    std::vector<std::string> moved_env = env;
    for (auto& e : moved_env)
        if (e.starts_with("KORVANE_STATE_DIR=")) e = "KORVANE_STATE_DIR=" + moved.string();
    Ran refused = run({bin + "/korvane-call", "set_mode", R"({"mode":"recorder"})"}, moved_env);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("Not a directory"), std::string::npos) << refused.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& r : json::Json::parse(run({bin + "/korvane-call", "components"}, moved_env).out))
        if (r["id"] == "notes") { EXPECT_EQ(r["status"]["state"], "stopped") << r.dump(); }
    EXPECT_EQ(json::Json::parse(kv::testing::slurp(moved / "korvane.json"))["mode"], "standalone");
    Ran started = run({bin + "/korvane-call", "start_mode"}, moved_env);
    EXPECT_EQ(started.code, 0) << started.err;
    EXPECT_EQ(started.out, "null\n");
    fs::remove(dir / "state");
    fs::rename(moved, dir / "state");
    std::uint32_t notes = running_pid("notes");

    // stop_all leaves nothing running.
    EXPECT_EQ(value("stop_all"), nullptr);
    for (const auto& r : value("components")) {
        EXPECT_EQ(r["status"]["state"], "stopped") << r.dump();
        EXPECT_EQ(r["pid"], nullptr) << r.dump();
    }
    for (std::uint32_t pid : {second, notes}) {
        for (int i = 0; i < 200 && process::is_alive(static_cast<pid_t>(pid)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(process::is_alive(static_cast<pid_t>(pid))) << pid;
    }
    EXPECT_EQ(value("stop_all"), nullptr);
    end_cleanly(app);
}

namespace {

const std::string kBrainTranscript =
    R"({"segments": [{"start": 0.0, "end": 1.5, "speaker": "?", "text": " Добрый день"}]})";

// A node paired with the brain before its start: the key, the trust list and the brain's address on its port.
void pair_node_with(const fs::path& state, const kv::testing::TestBrain& brain) {
    kv::testing::spit(state / "link.key", link::link_key_hex(kv::testing::kNodeKey.seed()));
    link::Trust trust;
    trust.devices.push_back({"Studio Mac", kv::testing::kBrainKey.public_key(), link::DeviceRole::Brain,
                             1700000000});
    ASSERT_TRUE(link::write_trust_file(trust, state / "trusted.json"));
    Config c = Config::defaults();
    c.mode = Mode::node;
    c.brain_manual = "127.0.0.1";
    c.link_port = brain.link_port();
    // The defaults were made for this process's home; the instance keeps its meetings in its own.
    c.data_dir = state.parent_path() / "Korvane";
    ASSERT_TRUE(save_config(c, state / "korvane.json"));
}

// The test brain that knows the node's key, answering these request kinds.
kv::testing::TestBrainOptions brain_trusting_the_node(std::map<std::string, std::string> answers) {
    kv::testing::TestBrainOptions o;
    o.seed = kv::testing::seed_of(2);
    o.trust.push_back(kv::testing::kNodeKey.public_key());
    o.answers = std::move(answers);
    return o;
}

// The meeting's transcript once it is written whole: an object, or null when none came in three minutes.
json::Json transcript_of(const fs::path& folder) {
    json::Json transcript;
    bool written = kv::testing::eventually([&] {
        transcript = json::Json::parse(kv::testing::slurp(folder / "transcript.json"), nullptr, false);
        return transcript.is_object();
    }, std::chrono::minutes(3));
    return written ? transcript : json::Json(nullptr);
}

// Every segment of the transcript holds this text (and there is one at least).
void expect_segments_say(const json::Json& transcript, const std::string& text) {
    ASSERT_TRUE(transcript.is_object() && transcript["segments"].is_array() && !transcript["segments"].empty())
        << transcript.dump();
    for (const auto& s : transcript["segments"]) EXPECT_EQ(s["text"], text) << transcript.dump();
}

// Waits until the instance's link reports itself online.
bool link_online(const std::string& bin, const std::vector<std::string>& env) {
    return kv::testing::eventually([&] {
        Ran r = run({bin + "/korvane-call", "link_state"}, env);
        json::Json view = json::Json::parse(r.out, nullptr, false);
        return r.code == 0 && view.is_object() && view["status"].is_string() &&
               view["status"].get<std::string>().starts_with("онлайн, ");
    });
}

// A finished recording of two short tracks that differ (equal copies would go to the brain once), made aside and
// moved into the inbox whole, so the running instance never scans it half written. Its folder in the inbox.
fs::path deliver_meeting(const fs::path& home, std::uint64_t started) {
    fs::path aside = home / "aside", inbox = home / "Korvane" / "meetings" / "inbox";
    kv::processing::test::record_meeting(aside, started, 600);
    kv::processing::test::write_raw(aside / recorder::folder_name(started) / "mic.f32le.raw", 1, 2, 0.1f);
    fs::create_directories(inbox);
    fs::rename(aside / recorder::folder_name(started), inbox / recorder::folder_name(started));
    return inbox / recorder::folder_name(started);
}

}  // namespace

TEST(Headless, TheLinkCommandsAnswerFromTheRunningLink) {
    kv::testing::TempDir dir;
    fs::path state = dir / "state";
    std::vector<std::string> env = instance_env(dir.path());
    std::string bin = kv::testing::bin_dir().string();

    kv::testing::TestBrainOptions o;
    o.seed = kv::testing::seed_of(2);
    o.trust.push_back(kv::testing::kNodeKey.public_key());
    o.states["components"] = nlohmann::json::parse(R"([{"id":"whisper"}])");
    auto brain = kv::testing::TestBrain::start(o);
    ASSERT_TRUE(brain) << brain.error();

    pair_node_with(state, **brain);

    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";

    json::Json view;
    ASSERT_TRUE(kv::testing::eventually([&] {
        Ran r = run({bin + "/korvane-call", "link_state"}, env);
        view = json::Json::parse(r.out, nullptr, false);
        return r.code == 0 && view.is_object() && view["status"].is_string() &&
               view["status"].get<std::string>().starts_with("онлайн, ");
    })) << view.dump();
    const std::string fp = link::fingerprint(kv::testing::kBrainKey.public_key());
    EXPECT_EQ(view["brain"].dump(),
              fmt::format(R"({{"name":"Studio Mac","fingerprint":"{}","role":"brain","paired_at":1700000000}})", fp));
    EXPECT_EQ(view["address"], "127.0.0.1");
    EXPECT_EQ(view["has_key"], true);

    Ran components = run({bin + "/korvane-call", "link_components"}, env);
    EXPECT_EQ(components.out, "[{\"id\":\"whisper\"}]\n") << components.err;
    Ran command = run({bin + "/korvane-call", "link_command", R"({"id":"whisper","action":"restart"})"}, env);
    EXPECT_EQ(command.code, 0) << command.err;
    EXPECT_EQ(command.out, "null\n");
    // A machine without a system bus or mDNS daemon says so; with one, nothing is announced here.
    Ran discover = run({bin + "/korvane-call", "link_discover"}, env);
    if (discover.code == 0) EXPECT_EQ(discover.out, "[]\n");
    else EXPECT_TRUE(discover.err.starts_with("поиск в сети не запустился: ")) << discover.err;

    Ran revoke = run({bin + "/korvane-call", "link_revoke", json::Json{{"fingerprint", fp}}.dump()}, env);
    EXPECT_EQ(revoke.out, "[]\n") << revoke.err;
    Ran after = run({bin + "/korvane-call", "link_state"}, env);
    EXPECT_EQ(after.out, R"({"brain":null,"devices":[],"address":"127.0.0.1","status":null,"has_key":true})" "\n");
    Ran gone = run({bin + "/korvane-call", "link_command", R"({"id":"whisper","action":"restart"})"}, env);
    EXPECT_EQ(gone.err, "канал не поднят\n");
    end_cleanly(app);
}


// The job list of a fresh instance: the built-ins, nothing written until a switch, which writes the whole file and
// keeps the stored list that did not load beside it.
TEST(Headless, TheJobCommandsThroughKorvaneCall) {
    kv::testing::TempDir dir;
    fs::path state = dir / "state";
    std::vector<std::string> env = instance_env(dir.path());
    std::string bin = kv::testing::bin_dir().string();
    fs::create_directories(state);
    const std::string typo = R"({"jobs": [{"id": "mine", "name": "Моя",}]})";
    kv::testing::spit(state / "jobs.json", typo);

    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";

    Ran listed = run({bin + "/korvane-call", "jobs_list"}, env);
    ASSERT_EQ(listed.code, 0) << listed.err;
    auto rows = json::Json::parse(listed.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << listed.out;
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"morning-brief", "night-video", "calendar-keeper", "inbox-sweep"}));
    EXPECT_EQ(kv::testing::slurp(state / "jobs.json"), typo);

    Ran unknown = run({bin + "/korvane-call", "job_toggle", R"({"id":"mine","enabled":true})"}, env);
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "нет такой задачи: mine\n");
    EXPECT_EQ(kv::testing::slurp(state / "jobs.json"), typo);
    EXPECT_FALSE(fs::exists(state / "jobs.json.unreadable"));

    Ran toggled = run({bin + "/korvane-call", "job_toggle", R"({"id":"inbox-sweep","enabled":true})"}, env);
    ASSERT_EQ(toggled.code, 0) << toggled.err;
    EXPECT_EQ(json::Json::parse(toggled.out)[3]["enabled"], true);
    EXPECT_EQ(kv::testing::slurp(state / "jobs.json").size(), 2367u);
    EXPECT_FALSE(fs::exists(state / "jobs.json.tmp"));
    EXPECT_EQ(kv::testing::slurp(state / "jobs.json.unreadable"), typo);
    std::string err = end_cleanly(app);
    EXPECT_EQ(err.find("jobs"), std::string::npos) << err;
}

// The guest bot of a headless instance: started with the stored token, restarted at offset 0 by a new one through
// korvane-call while the old loop confirms what it dispatched, and a quit during a long poll that does not wait it
// out. The instance keeps off the session bus, so its secrets live in its own secrets.env.
TEST(Headless, TheGuestBotPollsRestartsOnANewTokenAndQuitsDuringALongPoll) {
    kv::testing::TempDir dir;
    fs::path state = dir / "state";
    const std::string first = "123456:AAbbCCddEEffGGhhIIjjKKllMMnn";
    const std::string second = "654321:ZZyyXXwwVVuuTTssRRqqPPooNN";
    kv::testing::FakeBotApi api;
    api.answer(200, R"({"ok":true,"result":[{"update_id":41,"message":{"from":{"id":5},"chat":{"id":5},"text":"/start"}}]})");
    // Every later long poll is held until the bot hangs up; only the confirmation (timeout 0) is answered.
    api.set_handler([](const kv::testing::RecordedRequest& r) {
        if (r.query.ends_with("timeout=0")) return kv::testing::FakeResponse{200, {}, R"({"ok":true,"result":[]})"};
        return kv::testing::FakeResponse{.hang = true};
    });
    fs::create_directories(state);
    kv::testing::spit(state / "secrets.env", "GUEST_BOT_TOKEN=" + first + "\n");
    fs::permissions(state / "secrets.env", fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> env = instance_env(dir.path());
    env.push_back("KORVANE_TELEGRAM_URL=" + api.base());
    std::string bin = kv::testing::bin_dir().string();

    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";
    auto polled = [&] {
        std::vector<std::string> out;
        for (const auto& c : api.calls()) out.push_back((c.token == first ? "first " : c.token == second ? "second " : "other ") +
                                                         c.method + "?" + c.request.query);
        return out;
    };
    // The update is dispatched and the next poll moves past it.
    ASSERT_TRUE(api.wait_for_calls(2));
    EXPECT_EQ(polled(), (std::vector<std::string>{"first getUpdates?offset=0&timeout=50",
                                                   "first getUpdates?offset=42&timeout=50"}));

    Ran saved = run({bin + "/korvane-call", "set_secret", json::Json{{"name", "GUEST_BOT_TOKEN"}, {"value", second}}.dump()},
                    env);
    ASSERT_EQ(saved.code, 0) << saved.err;
    EXPECT_EQ(saved.out, "\"Ключ сохранён.\"\n");
    // The old loop leaves its long poll and confirms offset 42; the new one starts at 0.
    ASSERT_TRUE(api.wait_for_calls(4));
    std::vector<std::string> after = polled();
    ASSERT_EQ(after.size(), 4u);
    std::sort(after.begin() + 2, after.end());
    EXPECT_EQ(after[2], "first getUpdates?offset=42&timeout=0");
    EXPECT_EQ(after[3], "second getUpdates?offset=0&timeout=50");

    // A quit while the new bot's poll is held: the poll would never end on its own.
    kill(app.pid, SIGTERM);
    const auto status = wait_for_exit(app.pid, std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running 30 s after the quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::string out = read_all(app.out), err = read_all(app.err);
    EXPECT_EQ(api.calls().size(), 4u);  // the new bot had dispatched nothing, so it had nothing to confirm
    for (const std::string& token : {first, second}) {
        EXPECT_EQ(out.find(token.substr(7)), std::string::npos) << out;
        EXPECT_EQ(err.find(token.substr(7)), std::string::npos) << err;
    }
}

// A quit while commands wait for providers that never answer (a key's check, the month's cost report): each wait
// ends at once, and the way out does not run to its limit.
TEST(Headless, AQuitDuringCommandsThatWaitForASilentProviderIsQuick) {
    kv::testing::TempDir dir;
    fs::path state = dir / "state";
    fs::create_directories(state);
    fs::permissions(state, fs::perms::owner_all);
    kv::testing::spit(state / "secrets.env", "ANTHROPIC_API_KEY=k-test\nANTHROPIC_ADMIN_KEY=a-test\n");
    fs::permissions(state / "secrets.env", fs::perms::owner_read | fs::perms::owner_write);
    kv::testing::FakeHttpServer provider;
    provider.set_default({.hang = true});
    std::vector<std::string> env = instance_env(dir.path());
    env.push_back("KORVANE_ANTHROPIC_URL=" + provider.url(""));
    std::string bin = kv::testing::bin_dir().string();

    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    auto served = page_address(app);
    ASSERT_TRUE(served) << served.error();
    std::vector<Child> calls;
    for (const char* call : {"verify_secret", "spend_report"}) {
        calls.push_back(spawn({bin + "/korvane-call", call, call == std::string("verify_secret")
                                                                ? R"({"name":"ANTHROPIC_API_KEY"})"
                                                                : "{}"},
                              env));
        ASSERT_GT(calls.back().pid, 0);
    }
    ASSERT_TRUE(provider.wait_for_requests(2, std::chrono::seconds(20))) << "the provider was not asked twice";

    quit_without_waiting(app);
    for (Child& c : calls) {
        read_all(c.out);
        read_all(c.err);
        waitpid(c.pid, nullptr, 0);
    }
}

// A quit while the start's look for installed components runs a probe that takes its time: the probe's child is
// ended and the way out does not wait out the probe's limit.
TEST(Headless, AQuitDuringAnInstallProbeEndsTheProbe) {
    kv::testing::TempDir dir;
    json::Json tool = {{"id", "slow"}, {"name", "slow"}, {"kind", "tool"},
                       {"probe", {{"command", {{"cmd", "sleep"}, {"args", {"60"}}}}}}};
    kv::testing::spit(dir / "manifests" / "slow.json", tool.dump());
    std::vector<std::string> env = instance_env(dir.path());
    std::string bin = kv::testing::bin_dir().string();

    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    auto served = page_address(app);
    ASSERT_TRUE(served) << served.error();
    // The probe's child: a "sleep" whose parent is the instance.
    auto probing = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            std::string stat = kv::testing::slurp(e.path() / "stat");
            auto close = stat.rfind(')');
            if (close == std::string::npos || stat.find("(sleep)") == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == app.pid) return true;
        }
        return false;
    };
    ASSERT_TRUE(kv::testing::eventually(probing)) << "the probe never ran";

    quit_without_waiting(app);
}

// A quit while a panel build waits for a source that never answers: the build ends at once, saving neither the
// panel nor its key, and the way out does not wait for it until its limit.
TEST(Headless, AQuitDuringAPanelBuildEndsTheBuildAndDoesNotWaitForIt) {
    kv::testing::TempDir dir;
    fs::path state = dir / "state";
    kv::testing::FakeHttpServer source;
    source.set_default({.hang = true});
    std::vector<std::string> env = instance_env(dir.path());
    std::string bin = kv::testing::bin_dir().string();

    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";
    json::Json args = {{"name", "Выручка"},      {"url", source.url("/held")}, {"prompt", "выручка по дням"},
                       {"authHeader", "X-Key"}, {"authValue", "ключ-панели"},  {"build", "сборка-на-выходе"}};
    Child build = spawn({bin + "/korvane-call", "panel_add", args.dump()}, env);
    ASSERT_GT(build.pid, 0);
    Reaper build_reaper{build.pid};
    ASSERT_TRUE(source.wait_for_requests(1, std::chrono::seconds(20))) << "the build never fetched its source";

    // The way out ended with the build, not at its limit.
    quit_without_waiting(app);
    read_all(build.out);
    read_all(build.err);
    waitpid(build.pid, nullptr, 0);
    build.pid = -1;
    std::error_code ec;
    for (auto [file, mark] : {std::pair{"panels.json", "panel-"}, {"secrets.env", "PANEL_"}}) {
        if (!fs::exists(state / file, ec)) continue;
        EXPECT_EQ(kv::testing::slurp(state / file).find(mark), std::string::npos) << file;
    }
}

// Node mode end to end: a finished meeting is encoded, the compact copies of its tracks reach the brain, the
// brain's segments come back into transcript.json, and after the summary the brain is told to remember it.
TEST(Headless, ANodeHandsItsMeetingToTheBrainAndGetsItsTranscriptBack) {
    if (!process::find_program("ffmpeg", process::app_path())) GTEST_SKIP() << "ffmpeg is not installed";
    kv::testing::TempDir dir;
    std::string bin = kv::testing::bin_dir().string();
    auto o = brain_trusting_the_node(
        {{"transcribe", kBrainTranscript}, {"meeting.remember", R"({"ok": true})"}, {"secret.set", "\"ok\""}});
    auto brain = kv::testing::TestBrain::start(o);
    ASSERT_TRUE(brain) << brain.error();
    pair_node_with(dir / "state", **brain);
    kv::testing::FakeHttpServer anthropic;
    anthropic.set_default({200, {}, R"({"content": [{"type": "text", "text": "# Смета на ремонт\nГотово."}]})"});
    std::vector<std::string> env = instance_env(dir.path());
    env.push_back("KORVANE_ANTHROPIC_URL=" + anthropic.url(""));

    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";
    ASSERT_TRUE(link_online(bin, env));
    Ran key = run({bin + "/korvane-call", "set_secret", R"({"name":"ANTHROPIC_API_KEY","value":"sk-ant"})"}, env);
    ASSERT_EQ(key.code, 0) << key.err;
    // Online already, the key also went to the brain, which answered at once.
    EXPECT_NE(key.out.find("на маке"), std::string::npos) << key.out;
    EXPECT_NE(kv::testing::slurp(dir / "state" / "secrets.env").find("ANTHROPIC_API_KEY=sk-ant"), std::string::npos);

    const std::uint64_t started = 1741338300;
    fs::path folder = deliver_meeting(dir.path(), started);
    ASSERT_TRUE(kv::testing::eventually([&] { return !(*brain)->received("deliver", "meeting.remember").empty(); },
                                        std::chrono::minutes(3)))
        << end_cleanly(app) << nlohmann::json((*brain)->events()).dump().substr(0, 3000) << [&] {
               std::string l;
               for (auto& e : fs::recursive_directory_iterator(dir.path())) l += e.path().string() + "\n";
               return l;
           }();

    // Each track went once, as its compact copy, whole, and was asked for once.
    auto offers = (*brain)->received("offer");
    ASSERT_EQ(offers.size(), 2u);
    std::set<std::string> names;
    for (const auto& offer : offers) {
        names.insert(offer["artifact"]["name"].get<std::string>().substr(9));
        EXPECT_EQ((*brain)->artifact(offer["artifact"]["sha256"]).size(), offer["artifact"]["size"].get<std::size_t>());
    }
    EXPECT_EQ(names, (std::set<std::string>{"system.16k.отправка.mp3", "mic.16k.отправка.mp3"}));
    EXPECT_EQ((*brain)->received("deliver", "transcribe").size(), 2u);

    expect_segments_say(json::Json::parse(kv::testing::slurp(folder / "transcript.json"), nullptr, false), " Добрый день");
    auto remembered = (*brain)->received("deliver", "meeting.remember");
    ASSERT_EQ(remembered.size(), 1u);
    EXPECT_EQ(remembered[0]["item"]["payload"]["id"], std::to_string(started));
    EXPECT_EQ(remembered[0]["item"]["payload"]["title"], "Смета на ремонт");
    end_cleanly(app);
}

// A brain without a speech engine says so; the node then has the cloud transcribe the meeting.
TEST(Headless, ANodeWhoseBrainHasNoWhisperHasTheCloudTranscribe) {
    if (!process::find_program("ffmpeg", process::app_path())) GTEST_SKIP() << "ffmpeg is not installed";
    kv::testing::TempDir dir;
    std::string bin = kv::testing::bin_dir().string();
    auto o = brain_trusting_the_node({{"transcribe", R"({"error": "нет whisper на маке"})"}, {"secret.set", "\"ok\""}});
    auto brain = kv::testing::TestBrain::start(o);
    ASSERT_TRUE(brain) << brain.error();
    pair_node_with(dir / "state", **brain);
    kv::testing::FakeHttpServer openai;
    openai.set_default({200, {}, R"({"text": "", "segments": [{"start": 0.1, "end": 0.9, "text": " Алло"}]})"});
    std::vector<std::string> env = instance_env(dir.path());
    env.push_back("KORVANE_OPENAI_URL=" + openai.url(""));

    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";
    ASSERT_TRUE(link_online(bin, env));
    Ran key = run({bin + "/korvane-call", "set_secret", R"({"name":"OPENAI_API_KEY","value":"sk-oa"})"}, env);
    ASSERT_EQ(key.code, 0) << key.err;

    fs::path folder = deliver_meeting(dir.path(), 1741338300);
    json::Json transcript = transcript_of(folder);
    ASSERT_TRUE(transcript.is_object()) << end_cleanly(app);
    expect_segments_say(transcript, " Алло");
    std::size_t cloud = 0;
    for (const auto& r : openai.requests()) cloud += r.path == "/v1/audio/transcriptions";
    EXPECT_GE(cloud, 2u);  // a track each, at least
    EXPECT_FALSE((*brain)->received("deliver", "transcribe").empty());
    EXPECT_NE(end_cleanly(app).find("мак не расшифровал: нет whisper на маке\n"), std::string::npos);
}

// A quit ends every wait at the mac at once: a question, a job's run and a key save, all taken by a mac that never
// answers, are still waiting when the quit comes, and the way out never reaches its bound.
TEST(Headless, ANodeQuitsAtOnceWhateverWaitsAtItsMac) {
    kv::testing::TempDir dir;
    std::vector<std::string> env = instance_env(dir.path());
    std::string bin = kv::testing::bin_dir().string();
    auto o = brain_trusting_the_node({});
    o.modes.insert("mute");
    auto brain = kv::testing::TestBrain::start(o);
    ASSERT_TRUE(brain) << brain.error();
    pair_node_with(dir / "state", **brain);

    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";
    ASSERT_TRUE(link_online(bin, env));

    std::vector<Child> calls;
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
             {"brain_ask", R"({"text":"какая погода?"})"},
             {"set_secret", R"({"name":"HF_TOKEN","value":"hf-1"})"},
             {"job_run", R"({"id":"morning-brief"})"}})
        calls.push_back(spawn({bin + "/korvane-call", cmd, args}, env));
    // The question and the key went to the mac; the job's run asked it for its jobs and, with no answer, for the
    // brief itself.
    ASSERT_TRUE(kv::testing::eventually([&] {
        return (*brain)->received("deliver", "agent.message").size() == 2 &&
               (*brain)->received("deliver", "secret.set").size() == 1;
    }, std::chrono::seconds(20))) << nlohmann::json((*brain)->events()).dump().substr(0, 3000);
    for (const Child& c : calls) EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "a call ended before the quit";

    kill(app.pid, SIGTERM);
    const auto status = wait_for_exit(app.pid, std::chrono::seconds(30));
    ASSERT_TRUE(status) << "still running 30 s after the quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    read_all(app.out);
    const std::string err = read_all(app.err);
    EXPECT_EQ(err.find("не закончилась"), std::string::npos) << err;
    for (Child& c : calls) {
        read_all(c.out);
        read_all(c.err);
        waitpid(c.pid, nullptr, 0);
    }
}

// Killed outright while a track is on its way to the brain, then started again: the stage left running is taken
// up again and the meeting still ends with the brain's transcript, every upload whole.
TEST(Headless, ANodeKilledDuringAnUploadStillEndsWithTheTranscriptAfterARestart) {
    if (!process::find_program("ffmpeg", process::app_path())) GTEST_SKIP() << "ffmpeg is not installed";
    kv::testing::TempDir dir;
    std::string bin = kv::testing::bin_dir().string();
    auto o = brain_trusting_the_node({{"transcribe", kBrainTranscript}});
    // The brain holds every chunk a while before it reads on, so the upload is still open when the kill comes.
    o.chunk_delay_ms = 3000;
    auto brain = kv::testing::TestBrain::start(o);
    ASSERT_TRUE(brain) << brain.error();
    pair_node_with(dir / "state", **brain);
    std::vector<std::string> env = instance_env(dir.path());

    Child first = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(first.pid, 0);
    Reaper first_reaper{first.pid};
    ASSERT_FALSE(read_address(first.out).empty()) << "no page address printed";
    ASSERT_TRUE(link_online(bin, env));
    fs::path folder = deliver_meeting(dir.path(), 1741338300);
    auto chunks = [&] {
        std::size_t n = 0;
        for (const auto& e : (*brain)->events()) n += e["ev"] == "chunk";
        return n;
    };
    ASSERT_TRUE(kv::testing::eventually([&] { return chunks() > 0; }, std::chrono::minutes(3)));
    kill(first.pid, SIGKILL);
    waitpid(first.pid, nullptr, 0);
    first.pid = -1;
    close(first.out);
    close(first.err);
    EXPECT_FALSE(fs::exists(folder / "transcript.json"));

    Child second = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(second.pid, 0);
    Reaper second_reaper{second.pid};
    ASSERT_FALSE(read_address(second.out).empty()) << "no page address printed";
    json::Json transcript = transcript_of(folder);
    ASSERT_TRUE(transcript.is_object()) << end_cleanly(second);
    expect_segments_say(transcript, " Добрый день");
    std::set<std::string> tracks;
    for (const auto& offer : (*brain)->received("offer")) {
        tracks.insert(offer["artifact"]["name"].get<std::string>().substr(9));
        EXPECT_EQ((*brain)->artifact(offer["artifact"]["sha256"]).size(), offer["artifact"]["size"].get<std::size_t>());
    }
    EXPECT_EQ(tracks, (std::set<std::string>{"system.16k.отправка.mp3", "mic.16k.отправка.mp3"}));
    end_cleanly(second);
}

// Quitting while a stage's program runs (a stand-in ffmpeg that never ends): the terminate request ends Korvane at
// once with its clean code, the program dies with it, nothing it began is left, and the next start takes the stage
// up again.
TEST(Headless, QuittingDuringAStageEndsAtOnceAndTheNextStartTakesItUp) {
    kv::testing::TempDir dir;
    std::string bin = kv::testing::bin_dir().string();
    fs::path stand_in = dir / "runtime" / "ffmpeg/node_modules/ffmpeg-static/ffmpeg";
    fs::create_directories(stand_in.parent_path());
    fs::create_symlink(kv::testing::bin_dir() / "korvane-fake-ffmpeg", stand_in);
    fs::path folder = deliver_meeting(dir.path(), 1741338300);
    std::vector<std::string> env = instance_env(dir.path());
    const fs::path pid_file = dir / "ffmpeg.pid";
    std::vector<std::string> hanging = env;
    hanging.push_back("KV_FAKE_FFMPEG_HANG=" + pid_file.string());
    hanging.push_back("KV_FAKE_FFMPEG_MATCH=meeting.partial.mp3");

    Child first = spawn({bin + "/korvane", "--headless"}, hanging);
    ASSERT_GT(first.pid, 0);
    Reaper first_reaper{first.pid};
    ASSERT_FALSE(read_address(first.out).empty()) << "no page address printed";
    pid_t ffmpeg = -1;
    ASSERT_TRUE(kv::testing::eventually([&] {
        std::string text = kv::testing::slurp(pid_file);
        if (!text.empty()) ffmpeg = std::stoi(text);
        return ffmpeg > 0;
    }, std::chrono::minutes(1))) << "the mix never started";

    kill(first.pid, SIGTERM);
    int code = -1;
    bool ended = kv::testing::eventually([&] {
        int st = 0;
        if (waitpid(first.pid, &st, WNOHANG) != first.pid) return false;
        first.pid = -1;
        code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return true;
    }, std::chrono::seconds(30));
    if (!ended) kill(ffmpeg, SIGKILL);  // the quit would otherwise wait for it for ever
    EXPECT_TRUE(ended) << "the quit waited for the stage";
    EXPECT_EQ(code, 0);
    read_all(first.out);
    read_all(first.err);
    EXPECT_TRUE(kv::testing::eventually([&] { return !process::is_alive(ffmpeg); }));
    EXPECT_FALSE(fs::exists(folder / "meeting.partial.mp3"));
    EXPECT_TRUE(fs::exists(folder / "system.f32le.raw"));

    Child second = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(second.pid, 0);
    Reaper second_reaper{second.pid};
    std::vector<std::string> lines;
    for (int i = 0; i < 20; ++i) {
        std::string line = read_line(second.out, 10000);
        if (line.empty() || line.starts_with("http://")) break;
        lines.push_back(line);
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "подняты этапы, застрявшие в работе: 1"), lines.end())
        << ::testing::PrintToString(lines);
    end_cleanly(second);
}

// The calendar commands against the Google stand-in: nothing is sent before sign-in; afterwards every change and
// every listing asks for its own token first, and a cancel is a partial update, never a delete.
TEST(Headless, TheCalendarCommandsAgainstGoogle) {
    kv::testing::TempDir dir;
    fs::path state = dir / "state";
    kv::testing::FakeGoogle google;
    std::vector<std::string> env = instance_env(dir.path());
    env.push_back("TZ=Europe/Moscow");
    for (const char* name : {"KORVANE_GOOGLE_AUTH_URL", "KORVANE_GOOGLE_TOKEN_URL", "KORVANE_GOOGLE_API_URL"})
        env.push_back(std::string(name) + "=" + google.base_url());
    std::string bin = kv::testing::bin_dir().string();

    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";

    Ran unsigned_in = run({bin + "/korvane-call", "calendar_upcoming"}, env);
    EXPECT_EQ(unsigned_in.code, 1);
    EXPECT_EQ(unsigned_in.err, "вход в Google не выполнен\n");
    EXPECT_TRUE(google.requests().empty());

    const auto& a = google.account();
    kv::testing::spit(state / "secrets.env", "GOOGLE_CLIENT_ID=" + a.client_id + "\nGOOGLE_CLIENT_SECRET=" +
                                                 a.client_secret + "\nGOOGLE_REFRESH_TOKEN=" + a.refresh_token + "\n");
    auto change = [&](const json::Json& c) {
        return run({bin + "/korvane-call", "calendar_change", json::Json{{"change", c}}.dump()}, env);
    };
    Ran refused = change({{"action", "delete"}, {"id", "created1"}});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.starts_with("invalid args `change` for command `calendar_change`: unknown variant `delete`"))
        << refused.err;
    EXPECT_TRUE(google.requests().empty());

    Ran created = change({{"action", "create"}, {"title", "Встреча"}, {"start", 1786500000}, {"end", 1786503600}});
    EXPECT_EQ(created.out, "\"создана «Встреча» на 12.08 05:00\"\n") << created.err;
    Ran moved = change({{"action", "move"}, {"id", "created1"}, {"start", 1786503600}, {"end", 1786507200}});
    EXPECT_EQ(moved.out, "\"перенесена created1 на 12.08 06:00\"\n") << moved.err;
    Ran cancelled = change({{"action", "cancel"}, {"id", "created1"}});
    EXPECT_EQ(cancelled.out, "\"отменена created1\"\n") << cancelled.err;
    Ran unknown = change({{"action", "cancel"}, {"id", "missing1"}});
    EXPECT_EQ(unknown.err, R"(отменена missing1: Google ответил 404: {"error":{"code":404,"message":"Not Found"}})" "\n");

    std::vector<std::string> sent;
    for (const auto& r : google.requests()) sent.push_back(r.method + " " + r.path);
    const std::string events = kv::testing::FakeGoogle::kEventsPath;
    EXPECT_EQ(sent, (std::vector<std::string>{"POST /token", "POST " + events, "POST /token", "PATCH " + events + "/created1",
                                              "POST /token", "PATCH " + events + "/created1", "POST /token",
                                              "PATCH " + events + "/missing1"}));
    auto kept = google.events().at("created1");
    EXPECT_EQ(kept["summary"], "Встреча");
    EXPECT_EQ(kept["status"], "cancelled");
    EXPECT_EQ(kept["start"]["dateTime"], "2026-08-12T03:00:00+00:00");

    google.add_event(json::Json::parse(R"({"id":"d1","summary":"Отпуск","start":{"date":"2026-08-13"},"end":{"date":"2026-08-14"}})"));
    Ran listed = run({bin + "/korvane-call", "calendar_upcoming"}, env);
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, R"([{"id":"created1","title":"Встреча","start":1786503600,"end":1786507200},)"
                          R"({"id":"d1","title":"Отпуск","start":1786579200,"end":1786665600}])" "\n");
    auto last = google.requests().back();
    EXPECT_EQ(last.method, "GET");
    kv::url::FormFields query = kv::url::read_form(last.query);
    ASSERT_EQ(query.size(), 5u) << last.query;
    EXPECT_EQ(*kv::jobs::parse_rfc3339(query[1].second) - *kv::jobs::parse_rfc3339(query[0].second), 72 * 3600);
    std::string err = end_cleanly(app);
    for (const std::string& secret : {a.client_secret, a.refresh_token, std::string("ya29.")})
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
}

namespace {

// The user's browser coming back to the sign-in's listener: one request, the whole answer up to the close; none
// when nothing listens.
std::optional<std::string> redirect_to(std::uint16_t port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

}  // namespace

TEST(Headless, TheGoogleSignInThroughKorvaneCall) {
    kv::testing::TempDir dir;
    const std::uint16_t port = free_port();
    kv::testing::FakeGoogle google(kv::testing::FakeGoogle::Account{.redirect_uri = "http://127.0.0.1:" + std::to_string(port)});
    std::vector<std::string> env = instance_env(dir.path());
    env.push_back("KORVANE_GOOGLE_LOGIN_PORT=" + std::to_string(port));
    for (const char* name : {"KORVANE_GOOGLE_AUTH_URL", "KORVANE_GOOGLE_TOKEN_URL", "KORVANE_GOOGLE_API_URL"})
        env.push_back(std::string(name) + "=" + google.base_url());
    std::string bin = kv::testing::bin_dir().string();
    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";

    Ran login = run({bin + "/korvane-call", "google_login",
                     json::Json{{"clientId", " " + google.account().client_id + " "},
                                {"clientSecret", google.account().client_secret + "\t"}}.dump()},
                    env);
    ASSERT_EQ(login.code, 0) << login.err;
    const std::string address = json::Json::parse(login.out).get<std::string>();
    EXPECT_TRUE(address.starts_with(google.base_url() + "/o/oauth2/v2/auth?client_id=" + google.account().client_id + "&"))
        << address;
    auto query = url::read_form(address.substr(address.find('?') + 1));
    std::map<std::string, std::string> params(query.begin(), query.end());
    ASSERT_TRUE(params.contains("state"));
    EXPECT_EQ(params["code_challenge_method"], "S256");
    google.expect_code_challenge(params["code_challenge"]);

    // The listener is bound by the task after the answer; a refused connection means it is not up yet.
    std::optional<std::string> foreign;
    for (int i = 0; i < 2000 && !(foreign = redirect_to(port, "/?state=other&code=4%2Fcode-7")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(foreign);
    EXPECT_NE(foreign->find("Доступ не выдан"), std::string::npos);
    auto done = redirect_to(port, "/?state=" + params["state"] + "&code=4%2Fcode-7");
    ASSERT_TRUE(done);
    EXPECT_NE(done->find("видно в окне Korvane"), std::string::npos);

    // The exchange and the storing follow; sources_state sees them.
    bool connected = false;
    for (int i = 0; i < 2000 && !connected; ++i) {
        Ran state = run({bin + "/korvane-call", "sources_state"}, env);
        connected = state.out.find(R"("google_connected":true)") != std::string::npos;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(connected);
    EXPECT_EQ(google.token_requests().size(), 1u);
    EXPECT_FALSE(redirect_to(port, "/?code=x")) << "the port stays open after the sign-in";
}

// The guest bot of a headless instance, against the fake Bot API: the guest's menu, a refused kind after its
// acknowledgement, and a text work that fails with its record left in the guest's folder.
TEST(Headless, TheGuestBotAnswersAListedGuest) {
    kv::testing::TempDir dir;
    fs::path state = dir / "state";
    kv::testing::FakeBotApi api;
    const std::string token = "123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOpp";
    const json::Json updates = json::Json::parse(R"({"ok":true,"result":[
        {"update_id":1,"message":{"from":{"id":10},"chat":{"id":10},"text":"/start"}},
        {"update_id":2,"message":{"from":{"id":77},"chat":{"id":77},"text":"/start"}},
        {"update_id":3,"callback_query":{"id":"q1","from":{"id":10},"message":{"chat":{"id":10}},"data":"job:картинка"}},
        {"update_id":4,"callback_query":{"id":"q2","from":{"id":10},"message":{"chat":{"id":10}},"data":"job:текст"}},
        {"update_id":5,"message":{"from":{"id":10},"chat":{"id":10},"text":"поправь мой текст"}}]})");
    std::atomic<int> polls{0};
    api.set_handler([&](const kv::testing::RecordedRequest& r) {
        kv::testing::FakeResponse ok{200, {{"Content-Type", "application/json"}}, R"({"ok":true,"result":{}})"};
        if (!r.path.ends_with("/getUpdates")) return ok;
        // The updates once; later polls are held a moment and come back empty.
        if (polls++ == 0) ok.body = updates.dump();
        else ok.body = R"({"ok":true,"result":[]})", ok.delay = std::chrono::milliseconds(200);
        return ok;
    });
    kv::testing::spit(state / "secrets.env", "GUEST_BOT_TOKEN=" + token + "\n");
    kv::testing::spit(state / "korvane.json", json::Json{{"mode", "recorder"},
                                                         {"workspace", (dir / "QuobbSpace").string()},
                                                         {"data_dir", (dir / "Korvane").string()},
                                                         {"people", {{{"id", "10"}, {"name", "гость"}, {"can", {"text"}}}}}}
                                                  .dump());
    std::vector<std::string> env = instance_env(dir.path());
    env.push_back("KORVANE_TELEGRAM_URL=" + api.base());
    std::string bin = kv::testing::bin_dir().string();
    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    ASSERT_FALSE(read_address(app.out).empty()) << "no page address printed";

    // The guest's answers, in order: method, chat and text of every call but the polls.
    auto answers = [&] {
        std::vector<std::pair<std::string, json::Json>> out;
        for (const auto& c : api.calls())
            if (c.method != "getUpdates") out.emplace_back(c.method, json::Json::parse(c.request.body, nullptr, false));
        return out;
    };
    ASSERT_TRUE(kv::testing::eventually([&] { return answers().size() >= 7; }, std::chrono::seconds(60)))
        << answers().size();
    auto got = answers();
    ASSERT_EQ(got.size(), 7u);
    const json::Json menu = json::Json::parse(R"({"inline_keyboard":[[{"text":"✍️ Улучшить текст","callback_data":"job:текст"}]]})");
    EXPECT_EQ(got[0].first, "sendMessage");
    EXPECT_EQ(got[0].second, (json::Json{{"chat_id", "10"}, {"text", "Что делаем?"}, {"reply_markup", menu}}));
    EXPECT_EQ(got[1].first, "answerCallbackQuery");
    EXPECT_EQ(got[1].second, (json::Json{{"callback_query_id", "q1"}}));
    EXPECT_EQ(got[2].second, (json::Json{{"chat_id", "10"}, {"text", "Это (картинки) вам не открыто. Доступно: правки текста."}}));
    EXPECT_EQ(got[3].second, (json::Json{{"callback_query_id", "q2"}}));
    EXPECT_EQ(got[4].second["text"], "Пришлите текст — верну причёсанным.");
    EXPECT_EQ(got[5].second["text"], "Делаю текст…");
    // No fal key is set: the owner's settings are not told to the guest, who hears it cannot be done now.
    EXPECT_EQ(got[6].second["text"], std::string(kv::kOwnerSetupMissing));

    // One record, failed, with the guest's error; the request kept beside it.
    fs::path folder = state / "последняя-правка" / "10";
    std::vector<fs::path> records;
    for (const auto& e : fs::directory_iterator(folder / "задачи")) records.push_back(e.path());
    ASSERT_EQ(records.size(), 1u);
    auto record = json::Json::parse(kv::testing::slurp(records[0]));
    EXPECT_EQ(record["состояние"], "failed");
    EXPECT_EQ(record["job"], "текст");
    EXPECT_EQ(record["беда"], "ключ fal.ai не задан");
    // The owner is shown what to set, beside the guest bot's state.
    Ran state_now = run({bin + "/korvane-call", "guest_bot_state", "{}"}, env);
    ASSERT_EQ(state_now.code, 0) << state_now.err;
    EXPECT_EQ(json::Json::parse(state_now.out)["owner_setup"],
              (json::Json{{"work", "текст"}, {"what", std::string(kv::kFalKeySetup)}}));
    EXPECT_EQ(kv::testing::slurp(folder / "просьба.txt"), "поправь мой текст");
    EXPECT_FALSE(fs::exists(state / "последняя-правка" / "77"));

    std::string err = end_cleanly(app);
    EXPECT_EQ(err.find(token), std::string::npos);
}

namespace {

std::vector<fs::path> folder_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

}  // namespace

// A quit while a guest's picture waits on the service: the process is gone at once, the paid request stays in
// очередь/ and the record names it; the next start awaits it without paying again and delivers the picture.
TEST(Headless, AQuitDuringAGuestsPaidWaitEndsAtOnceAndTheNextStartDeliversIt) {
    kv::testing::TempDir dir;
    fs::path state = dir / "state";
    const std::string token = "123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOpp";
    const std::string edit = "fal-ai/bytedance/seedream/v4/edit";
    kv::testing::FakeFalQueue fal;
    fal.hold(edit, true);
    kv::testing::FakeBotApi api;
    const std::string photo = kv::testing::make_picture(32, 32);
    const json::Json updates = json::Json::parse(R"({"ok":true,"result":[
        {"update_id":1,"callback_query":{"id":"q1","from":{"id":10},"message":{"chat":{"id":10}},"data":"job:картинка"}},
        {"update_id":2,"message":{"from":{"id":10},"chat":{"id":10},"caption":"убери морщины","photo":[{"file_id":"p"}]}}]})");
    std::atomic<int> polls{0};
    api.set_handler([&](const kv::testing::RecordedRequest& r) {
        kv::testing::FakeResponse ok{200, {{"Content-Type", "application/json"}}, R"({"ok":true,"result":{}})"};
        if (r.path.ends_with("/getFile")) ok.body = R"({"ok":true,"result":{"file_path":"files/p"}})";
        else if (r.path.starts_with("/file/")) ok = kv::testing::FakeResponse{200, {}, photo};
        else if (!r.path.ends_with("/getUpdates")) return ok;
        else if (r.query.ends_with("timeout=0")) ok.body = R"({"ok":true,"result":[]})";
        else if (polls++ == 0) ok.body = updates.dump();
        else ok.body = R"({"ok":true,"result":[]})", ok.delay = std::chrono::milliseconds(200);
        return ok;
    });
    fs::create_directories(state);
    kv::testing::spit(state / "secrets.env", "GUEST_BOT_TOKEN=" + token + "\nFAL_KEY=fal-key-1\n");
    fs::permissions(state / "secrets.env", fs::perms::owner_read | fs::perms::owner_write);
    kv::testing::spit(state / "модели.json", json::Json({{"models", {{"картинка.правка", edit}}}}).dump());
    kv::testing::spit(state / "korvane.json", json::Json{{"mode", "recorder"},
                                                         {"workspace", (dir / "QuobbSpace").string()},
                                                         {"data_dir", (dir / "Korvane").string()},
                                                         {"people", {{{"id", "10"}, {"name", "гость"}, {"can", {"images"}}}}}}
                                                  .dump());
    std::vector<std::string> env = instance_env(dir.path());
    env.push_back("KORVANE_TELEGRAM_URL=" + api.base());
    env.push_back("KORVANE_FAL_QUEUE=" + fal.base());
    std::string bin = kv::testing::bin_dir().string();
    fs::path tasks = state / "последняя-правка" / "10" / "задачи";
    auto record = [&]() -> json::Json {
        // The record beside its work's folder of paid steps.
        std::vector<fs::path> files;
        for (fs::path& f : folder_files(tasks))
            if (f.extension() == ".json") files.push_back(std::move(f));
        if (files.size() != 1) return json::Json();
        return json::Json::parse(kv::testing::slurp(files[0]), nullptr, false);
    };

    Child first = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(first.pid, 0);
    Reaper reaper{first.pid};
    ASSERT_FALSE(read_address(first.out).empty()) << "no page address printed";
    ASSERT_TRUE(kv::testing::eventually(
        [&] {
            json::Json r = record();
            return r.is_object() && r["запросы"].size() == 1;
        },
        std::chrono::seconds(60)))
        << "the work never reached its paid request";
    std::string paid = record()["запросы"][0];

    kill(first.pid, SIGTERM);
    // Generous for a loaded machine, far below the 900 s the paid wait would hold out.
    auto status = wait_for_exit(first.pid, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "still running 20 s after the quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    read_all(first.out);
    read_all(first.err);
    EXPECT_EQ(record()["состояние"], "running");
    auto tickets = folder_files(state / "очередь");
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(json::Json::parse(kv::testing::slurp(tickets[0]))["request_id"], paid);
    EXPECT_EQ(fal.submits().size(), 1u);

    // The service finishes the request; the next start takes the work up and pays nothing more.
    fal.hold(edit, false);
    auto sent_photos = [&] {
        int n = 0;
        for (const auto& c : api.calls()) n += c.method == "sendPhoto" && !c.parts.empty() && c.parts[0].bytes == "10";
        return n;
    };
    Child second = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(second.pid, 0);
    Reaper second_reaper{second.pid};
    ASSERT_FALSE(read_address(second.out).empty()) << "no page address printed";
    ASSERT_TRUE(kv::testing::eventually([&] { return record()["состояние"] == "delivered"; }, std::chrono::seconds(60)))
        << record().dump();
    EXPECT_EQ(sent_photos(), 1);
    EXPECT_EQ(record()["запросы"], json::Json::array({paid}));
    EXPECT_EQ(fal.submits().size(), 1u);
    EXPECT_TRUE(folder_files(state / "очередь").empty());
    end_cleanly(second);
}

// A keyring that owns its bus name and never answers: the secret overview waits for it off the main thread, and a
// main-thread command sent meanwhile is answered at once.
TEST(Headless, AKeyringThatNeverAnswersHoldsNoMainThreadCommand) {
    kv::testing::TempDir dir;
    std::string bin = kv::testing::bin_dir().string();
    // A private session bus that starts no service by itself: the system's keyring must not take the name first.
    const std::string socket = (dir / "bus").string();
    kv::testing::spit(dir / "bus.conf",
                      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                      "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>session</type><listen>unix:path=" + socket + "</listen>"
                      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    Child bus = spawn({"/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile",
                       "--print-address=1"},
                      {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string()});
    ASSERT_GT(bus.pid, 0);
    Reaper bus_reaper{bus.pid};
    const std::string bus_address = read_line(bus.out, 10000);
    ASSERT_FALSE(bus_address.empty()) << "dbus-daemon printed no address: " << read_all(bus.err);

    std::vector<std::string> env = instance_env(dir.path());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
    Child app = spawn({bin + "/korvane", "--headless"}, env);
    ASSERT_GT(app.pid, 0);
    Reaper reaper{app.pid};
    auto address = page_address(app);
    ASSERT_TRUE(address) << address.error() << " (bus " << bus_address << ")";
    const auto [port, token] = *address;

    // The keyring takes the name only now, so the start's own reads (which met no keyring) are over and the
    // overview below is the one that meets its silence.
    Child keyring = spawn({bin + "/korvane-silent-keyring"}, {"DBUS_SESSION_BUS_ADDRESS=" + bus_address});
    ASSERT_GT(keyring.pid, 0);
    Reaper keyring_reaper{keyring.pid};
    ASSERT_EQ(read_line(keyring.out, 10000), "owned") << read_all(keyring.err);

    auto connect = [&](const char* label) {
        bridge::ClientOptions o;
        o.port = port;
        o.token = token;
        o.label = label;
        return bridge::Client::connect(o);
    };
    auto slow = connect("main");
    auto quick = connect("second");
    ASSERT_TRUE(slow && quick);
    std::atomic<bool> overview_done{false};
    std::optional<kv::bridge::CallAnswer> overview;
    std::thread asking([&] {
        auto a = (*slow)->call("secrets_status", "{}", std::chrono::seconds(30));
        if (a) overview = *a;
        overview_done = true;
    });
    // Let the overview reach the dispatcher first: before, it held the main thread while the keyring was silent.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto sent = std::chrono::steady_clock::now();
    auto status = (*quick)->call("recorder_status", "{}", std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - sent;
    const bool overview_still_waiting = !overview_done.load();
    asking.join();
    ASSERT_TRUE(status && status->ok) << (status ? status->error : status.error());
    EXPECT_LT(took, std::chrono::milliseconds(500))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(overview_still_waiting) << "the overview never waited for the keyring";
    // The keyring gave no answer: the overview ends on the file, every key not set.
    ASSERT_TRUE(overview && overview->ok) << (overview ? overview->error : "no answer");
    EXPECT_NE(overview->value.find(R"("in_file":true)"), std::string::npos) << overview->value;
    slow->reset();
    quick->reset();
    end_cleanly(app);
}

// After a crash bridge.json stays behind with its port and token, and another program may hold that port by then:
// korvane-call asks it first for the proof that only the instance that wrote the file can give, and sends it
// neither the token nor the call with the key in it.
TEST(Headless, KorvaneCallSendsNothingToAPortTakenAfterACrash) {
    kv::testing::TempDir dir;
    std::string bin = kv::testing::bin_dir().string();
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port);
    const std::string token(64, 'e');
    ASSERT_TRUE(bridge::write_info(dir / "state", {port, token}));

    // Whatever it is, it answers anything with a plain 200.
    std::string got;
    std::thread squatter([&] {
        // A bound on a call that never comes, not a measure.
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return;
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        bool answered = false;
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
            got.append(buf, static_cast<std::size_t>(n));
            if (!answered && got.find("\r\n\r\n") != std::string::npos) {
                answered = true;
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        ::close(c);
    });
    Ran r = run({bin + "/korvane-call", "set_secret", R"({"name":"ANTHROPIC_API_KEY","value":"sk-секрет"})"},
                instance_env(dir.path()));
    squatter.join();
    ::close(listener);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(fmt::format("на порту {} отвечает не та копия Korvane, что записала bridge.json", port)))
        << r.err;
    EXPECT_TRUE(got.starts_with("GET /bridge/proof?nonce=")) << got;
    EXPECT_EQ(got.find(token), std::string::npos) << got;
    EXPECT_EQ(got.find("sk-"), std::string::npos) << got;
    EXPECT_EQ(got.find("Upgrade"), std::string::npos) << got;
}
