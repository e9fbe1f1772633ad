// `korvane --headless` as the user starts it: it maps none of the desktop's libraries (nor the HTTP library
// before a request needs it), it catches its exit signals and SIGPIPE instead of blocking or ignoring them, and
// what its opener launches starts with no signal held back or ignored.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "bridge/client.h"
#include "bridge/info.h"
#include "testing/testing.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The named mask line ("SigBlk", "SigIgn", "SigCgt") of a /proc status file.
std::uint64_t mask_of(const std::string& status, std::string_view name) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(std::string(name) + ":")) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    ADD_FAILURE() << "no " << name << " in\n" << status;
    return ~0ull;
}

constexpr std::uint64_t bit(int sig) { return 1ull << (sig - 1); }

// A private instance with the system's handler for web addresses replaced by a script that records the
// signal masks it was started with.
class Instance {
public:
    // `prepare` fills the state folder before the start; `extra` adds to the environment.
    explicit Instance(process::Environment extra = {}, const std::function<void(const fs::path&)>& prepare = {}) {
        if (prepare) {
            fs::create_directories(state());
            prepare(state());
        }
        fs::path apps = dir / "data" / "applications";
        fs::create_directories(apps);
        fs::path handler = dir / "browser";
        testing::spit(handler, "#!/bin/sh\ngrep '^Sig' /proc/self/status > '" + (dir / "opened.tmp").string() +
                                   "'\nmv '" + (dir / "opened.tmp").string() + "' '" + opened().string() + "'\n");
        fs::permissions(handler, fs::perms::owner_all);
        testing::spit(apps / "kv-test-browser.desktop",
                      "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + handler.string() +
                          " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
        testing::spit(dir / "config" / "mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/https=kv-test-browser.desktop\n");

        process::Command cmd((testing::bin_dir() / "korvane").string());
        cmd.arg("--headless");
        cmd.env = {{"HOME", dir.path().string()},
                   {"KORVANE_STATE_DIR", state().string()},
                   {"KORVANE_UI_PORT", "0"},
                   {"KORVANE_RUNTIME", (dir / "runtime").string()},
                   {"KORVANE_MANIFESTS", (dir / "manifests").string()},
                   {"XDG_DATA_HOME", (dir / "data").string()},
                   {"XDG_DATA_DIRS", (dir / "data").string()},
                   {"XDG_CONFIG_HOME", (dir / "config").string()},
                   {"PATH", "/usr/bin:/bin"}};
        // A sanitizer build's child keeps the run's options, its suppressions of uninstrumented libraries among them.
        for (const char* keep : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "ASAN_OPTIONS", "LSAN_OPTIONS",
                                 "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* v = std::getenv(keep)) cmd.env[keep] = v;
        for (auto& [name, value] : extra) cmd.env[name] = value;
        cmd.capture = false;
        cmd.on_line = [this](process::Stream s, std::string line) {
            std::lock_guard l(mutex_);
            if (s == process::Stream::Stdout && line.starts_with("http://")) served_ = true;
            log_ += line + "\n";
            changed_.notify_all();
        };
        auto child = process::Child::spawn(std::move(cmd));
        if (!child) {
            ADD_FAILURE() << child.error().message();
            return;
        }
        child_.emplace(std::move(*child));
    }

    // True once the page address is printed (the page is served); false when the program ended first.
    bool wait_served() {
        std::unique_lock l(mutex_);
        for (int i = 0; i < 600 && !served_; ++i) {
            changed_.wait_for(l, 100ms);
            if (child_ && child_->try_wait()) break;
        }
        return served_;
    }

    std::string log() {
        std::lock_guard l(mutex_);
        return log_;
    }

    pid_t pid() const { return child_ ? child_->pid() : -1; }
    fs::path state() const { return dir / "state"; }
    fs::path opened() const { return dir / "opened"; }

    // SIGTERM ends it with code 0.
    void end_cleanly() {
        ASSERT_TRUE(child_);
        ::kill(child_->pid(), SIGTERM);
        auto st = child_->wait_for(60s);
        ASSERT_TRUE(st) << "no end after SIGTERM";
        EXPECT_TRUE(st->success()) << st->describe() << "\n" << log();
        child_.reset();
    }

    testing::TempDir dir;

private:
    std::optional<process::Child> child_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool served_ = false;
    std::string log_;
};

TEST(Program, HeadlessStartMapsNoDesktopOrHttpLibrariesAndCatchesItsSignals) {
    Instance app;
    ASSERT_TRUE(app.wait_served()) << app.log();
    std::string maps = testing::slurp(fs::path("/proc") / std::to_string(app.pid()) / "maps");
    ASSERT_FALSE(maps.empty());
    for (const char* lib : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "korvane-desktop-gtk"})
        EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped in a headless start";
    // A start that sends nothing leaves libcurl and the TLS libraries it brings unloaded.
    for (const char* lib : {"libcurl", "libgnutls"})
        EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped before any request";

    // While the main thread starts a thread or a child, the C library blocks every signal for a moment: a block
    // that lasts is the fault, one read in such a moment is not.
    std::string status;
    bool unblocked = testing::eventually([&] {
        status = testing::slurp(fs::path("/proc") / std::to_string(app.pid()) / "status");
        return (mask_of(status, "SigBlk") & (bit(SIGINT) | bit(SIGTERM))) == 0;
    });
    EXPECT_TRUE(unblocked) << status;
    EXPECT_EQ(mask_of(status, "SigIgn") & (bit(SIGINT) | bit(SIGTERM) | bit(SIGPIPE)), 0u) << status;
    std::uint64_t caught = mask_of(status, "SigCgt");
    EXPECT_EQ(caught & bit(SIGPIPE), bit(SIGPIPE)) << "SIGPIPE is not caught";
    EXPECT_EQ(caught & (bit(SIGINT) | bit(SIGTERM)), bit(SIGINT) | bit(SIGTERM));
    app.end_cleanly();
}

// The main window's connection to the running instance, found through its bridge.json.
std::expected<std::unique_ptr<bridge::Client>, std::string> connect_main(const fs::path& state) {
    auto info = bridge::read_info(state);
    if (!info) return std::unexpected(info.error());
    bridge::ClientOptions o;
    o.port = info->port;
    o.token = info->token;
    o.label = "main";
    return bridge::Client::connect(o);
}

TEST(Program, WhatTheOpenerLaunchesStartsWithNoSignalBlockedOrIgnored) {
    Instance app;
    ASSERT_TRUE(app.wait_served()) << app.log();
    auto client = connect_main(app.state());
    ASSERT_TRUE(client) << client.error();
    auto answer = (*client)->call("shell:opener|open_url", R"({"url":"https://example.test/page"})", 30s);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->ok) << answer->error;
    for (int i = 0; i < 600 && !fs::exists(app.opened()); ++i) std::this_thread::sleep_for(100ms);
    std::string masks = testing::slurp(app.opened());
    ASSERT_FALSE(masks.empty()) << "the handler never ran\n" << app.log();
    EXPECT_EQ(mask_of(masks, "SigBlk"), 0u) << masks;
    EXPECT_EQ(mask_of(masks, "SigIgn") & (bit(SIGINT) | bit(SIGTERM) | bit(SIGPIPE)), 0u) << masks;
    app.end_cleanly();
}

// A terminate request while page commands run on the blocking pool: the program stops taking commands, lets
// the running ones end and stops its threads before it leaves, so every round ends with code 0.
TEST(Program, TerminateWhileAClientPollsEndsWithCodeZero) {
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Instance app;
        ASSERT_TRUE(app.wait_served()) << app.log();
        auto client = connect_main(app.state());
        ASSERT_TRUE(client) << client.error();
        std::atomic<bool> done = false;
        std::atomic<int> answered = 0;
        std::thread poller([&] {
            for (int i = 0; !done; ++i) {
                auto answer = (*client)->call(i % 2 ? "get_config" : "link_state", "{}", 5s);
                if (!answer) return;  // the program is gone
                ++answered;
                std::this_thread::sleep_for(50ms);
            }
        });
        while (answered < 2 + round % 3) std::this_thread::sleep_for(5ms);
        app.end_cleanly();
        done = true;
        poller.join();
        // Ended by its own way out, not by the bound that cuts a stuck one short.
        EXPECT_EQ(app.log().find("не закончил"), std::string::npos) << app.log();
        if (HasFailure()) return;
    }
}

// A machine where libcurl does not load, with a guest bot token stored: the program stays up, the bot's poll
// fails with the client's text, which names the library, and a terminate still ends it with code 0.
TEST(Program, WithoutLibcurlTheGuestBotFailsOnItsCardAndTheProgramRunsOn) {
    process::Environment env{{"LD_PRELOAD", (testing::bin_dir() / "libkorvane-no-curl.so").string()}};
    // A sanitizer runtime must come first in the preload list; this one only stands beside it.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = std::string(asan) + ":verify_asan_link_order=0";
    else env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    Instance app(env, [](const fs::path& state) {
        testing::spit(state / "secrets.env", "GUEST_BOT_TOKEN=123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQ\n");
    });
    ASSERT_TRUE(app.wait_served()) << app.log();
    auto client = connect_main(app.state());
    ASSERT_TRUE(client) << client.error();
    std::string state;
    bool failed = testing::eventually([&] {
        auto answer = (*client)->call("guest_bot_state", "{}", 10s);
        if (!answer || !answer->ok) return false;
        state = answer->value;
        return state.find("\"failed\"") != std::string::npos;
    }, 60s);
    ASSERT_TRUE(failed) << state << "\n" << app.log();
    EXPECT_NE(state.find("libcurl не загружена"), std::string::npos) << state;
    EXPECT_EQ(state.find("AAbbCC"), std::string::npos) << state;
    app.end_cleanly();
}

// What base/process starts gets no mask and no ignored signal, whatever the starting thread holds.
TEST(Program, ChildrenOfTheProcessModuleStartClean) {
    std::thread([] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old);
        auto out = process::run(process::Command("grep").arg("^Sig").arg("/proc/self/status"), 30s);
        sigaction(SIGPIPE, &old, nullptr);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(mask_of(out->out, "SigBlk"), 0u) << out->out;
        EXPECT_EQ(mask_of(out->out, "SigIgn") & (bit(SIGINT) | bit(SIGTERM) | bit(SIGPIPE)), 0u) << out->out;
    }).join();
}

// --help and a mistyped option answer on the terminal and end: nothing starts, no state folder appears.
TEST(Program, HelpAndUnknownOptionsEndBeforeAnythingStarts) {
    struct Row {
        std::vector<std::string> args;
        int code;
        bool usage_on_stdout;
        std::string_view err_head;
    };
    const Row rows[] = {
        {{"--help"}, 0, true, ""},
        {{"-h"}, 0, true, ""},
        {{"--headless", "--help"}, 0, true, ""},
        {{"--bogus"}, 2, false, "korvane: неизвестный параметр «--bogus»"},
        {{"--headless", "start"}, 2, false, "korvane: неизвестный параметр «start»"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.front() + (row.args.size() > 1 ? " " + row.args[1] : ""));
        testing::TempDir dir;
        process::Command cmd((testing::bin_dir() / "korvane").string());
        for (const auto& a : row.args) cmd.arg(a);
        cmd.env = {{"HOME", dir.path().string()}, {"KORVANE_STATE_DIR", (dir / "state").string()},
                   {"KORVANE_UI_PORT", "0"}, {"PATH", "/usr/bin:/bin"}};
        auto out = process::run(std::move(cmd), 30s);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->status.code, row.code) << out->out << out->err;
        const std::string& usage = row.usage_on_stdout ? out->out : out->err;
        EXPECT_TRUE(usage.find("Использование: korvane [параметры]") != std::string::npos) << usage;
        for (std::string_view name : {"--headless", "--version", "KORVANE_STATE_DIR", "KORVANE_UI_PORT",
                                      "KORVANE_RUNTIME", "KORVANE_MANIFESTS", "KORVANE_UPDATE_URL"})
            EXPECT_TRUE(usage.find(name) != std::string::npos) << name;
        if (row.usage_on_stdout) EXPECT_EQ(out->err, "");
        else EXPECT_TRUE(out->err.starts_with(row.err_head)) << out->err;
        EXPECT_FALSE(fs::exists(dir / "state"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 0);
    }
}

}  // namespace
}  // namespace kv
