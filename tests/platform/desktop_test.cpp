#include "platform/desktop.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/autostart.h"
#include "platform/linux/desktop_common.h"
#include "platform/linux/headless_desktop.h"
#include "platform/signals.h"
#include "testing/testing.h"

using namespace kv;
using namespace std::chrono_literals;
using kv::testing::EnvGuard;
using kv::testing::TempDir;
namespace fs = std::filesystem;

TEST(Shortcut, ParsesAndFormsTheGtkAccelerator) {
    struct Row {
        const char* text;
        Shortcut parsed;
        const char* gtk;
        const char* label;  // what the user reads, in messages
    };
    const Row rows[] = {
        {"CmdOrCtrl+Shift+Space", {true, true, false, false, "Space"}, "<Control><Shift>space", "Ctrl+Shift+Space"},
        {"ctrl+alt+f5", {true, false, true, false, "F5"}, "<Control><Alt>F5", "Ctrl+Alt+F5"},
        {"Super+a", {false, false, false, true, "A"}, "<Super>a", "Super+A"},
        {"Shift+Esc", {false, true, false, false, "Escape"}, "<Shift>Escape", "Shift+Escape"},
        {"Control+PageDown", {true, false, false, false, "PageDown"}, "<Control>Page_Down", "Ctrl+PageDown"},
        {"7", {false, false, false, false, "7"}, "7", "7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto s = parse_shortcut(row.text);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(*s, row.parsed);
        EXPECT_EQ(gtk_accelerator(*s), row.gtk);
        EXPECT_EQ(shortcut_label(*s), row.label);
    }
}

TEST(Shortcut, RefusesWhatItCannotRead) {
    const std::pair<const char*, const char*> rows[] = {
        {"Ctrl+Shift+Spac", "неизвестная клавиша «Spac»"},
        {"Hyper+A", "неизвестный модификатор «Hyper»"},
        {"Ctrl+", "нет клавиши в «Ctrl+»"},
        {"", "нет клавиши в «»"},
        {"Ctrl++A", "пустая часть в «Ctrl++A»"},
        {"Ctrl+F25", "неизвестная клавиша «F25»"},
    };
    for (const auto& [text, error] : rows) {
        SCOPED_TRACE(text);
        auto s = parse_shortcut(text);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), error);
    }
}

TEST(Autostart, FileFollowsXdgConfigHomeWithTheHomeFallback) {
    {
        EnvGuard x("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(autostart_file(), fs::path("/cfg/autostart/korvane.desktop"));
    }
    EnvGuard home("HOME", "/home/u");
    for (std::optional<std::string> v : {std::optional<std::string>{}, std::optional<std::string>{""},
                                         std::optional<std::string>{"relative/cfg"}}) {
        EnvGuard x("XDG_CONFIG_HOME", v);
        EXPECT_EQ(autostart_file(), fs::path("/home/u/.config/autostart/korvane.desktop"));
    }
}

TEST(Autostart, ExecIsThePathAloneQuotedWhereNeeded) {
    const std::pair<const char*, const char*> rows[] = {
        {"/usr/bin/korvane", "Exec=/usr/bin/korvane\n"},
        {"/opt/my apps/korvane", "Exec=\"/opt/my apps/korvane\"\n"},
        {"/opt/100%/korvane", "Exec=/opt/100%%/korvane\n"},
        {"/opt/a\"b$c/korvane", "Exec=\"/opt/a\\\\\"b\\\\$c/korvane\"\n"},
    };
    for (const auto& [exe, line] : rows) {
        SCOPED_TRACE(exe);
        auto entry = autostart_entry(exe);
        EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
        EXPECT_NE(entry.find(std::string("\n") + line), std::string::npos) << entry;
    }
}

TEST(Autostart, EnableWritesTheRunningExecutableAndDisableRemovesIt) {
    TempDir dir;
    EnvGuard x("XDG_CONFIG_HOME", (dir / "cfg").string());
    auto desktop = make_headless_desktop();
    auto file = dir / "cfg" / "autostart" / "korvane.desktop";

    EXPECT_EQ(desktop->autostart_enabled(), false);
    ASSERT_TRUE(desktop->enable_autostart());
    EXPECT_EQ(desktop->autostart_enabled(), true);
    auto text = kv::testing::slurp(file);
    EXPECT_NE(text.find("\nExec=" + fs::read_symlink("/proc/self/exe").string() + "\n"), std::string::npos) << text;
    // Enabling twice keeps one entry, and leaves an entry that is already right untouched; a changed one is
    // written anew; disabling an absent entry is fine.
    struct stat before {}, after {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_TRUE(desktop->enable_autostart());
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    kv::testing::spit(file, "[Desktop Entry]\nExec=/old/korvane\n");
    ASSERT_TRUE(desktop->enable_autostart());
    EXPECT_EQ(kv::testing::slurp(file), text);
    ASSERT_TRUE(desktop->disable_autostart());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(desktop->disable_autostart());
    EXPECT_EQ(desktop->autostart_enabled(), false);
}

TEST(Opener, OnlyWebMailAndPhoneAddressesAreHandedOn) {
    for (const char* ok : {"https://example.org/x", "HTTP://a", "mailto:a@b.c", "tel:+7000"}) {
        SCOPED_TRACE(ok);
        EXPECT_TRUE(linux_desktop::url_allowed(ok));
    }
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "smb://host/share", ""}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(linux_desktop::url_allowed(refused));
        auto r = linux_desktop::open_url(refused);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("такой адрес не открываю: {}", refused));
    }
    auto missing = linux_desktop::open_path("/nonexistent/korvane-file");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "нет такого пути: /nonexistent/korvane-file");
}

TEST(Headless, EventsGoToTheSinkAndWindowsAreAbsent) {
    auto d = make_headless_desktop();
    EXPECT_TRUE(d->emit("korvane://event", json::Json("korvane://ask")));  // no sink: reaches nobody
    std::vector<std::pair<std::string, json::Json>> got;
    d->set_event_sink([&](const std::string& e, const json::Json& p) { got.emplace_back(e, p); });
    ASSERT_TRUE(d->emit("korvane://event", json::Json{{"type", "status"}}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "korvane://event");
    EXPECT_EQ(got[0].second, (json::Json{{"type", "status"}}));

    EXPECT_FALSE(d->has_window("main"));
    auto shown = d->show("main");
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message(), "нет окна «main»");
    EXPECT_FALSE(d->create_window(WindowSpec{.label = "dashboard", .url = "index.html?dashboard=1", .title = "Korvane — дашборд"}));
    EXPECT_TRUE(d->monitors().empty());
    // The menu texts are kept even with no tray to show them.
    ASSERT_TRUE(d->create_tray(TraySpec{.tooltip = "Korvane", .icon_png = "", .items = {{"link-status", "Связь: проверяю…", false}}}, nullptr));
    EXPECT_TRUE(d->set_tray_item_text("link-status", "Связь: мак не сопряжён"));
    EXPECT_FALSE(d->set_tray_item_text("nope", "x"));
    EXPECT_TRUE(d->register_shortcut("CmdOrCtrl+Shift+Space", [](ShortcutState) {}));
    auto bad = d->register_shortcut("Ctrl+Nope", [](ShortcutState) {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "сочетание клавиш: неизвестная клавиша «Nope»");
}

TEST(Headless, DialogsAnswerNone) {
    auto d = make_headless_desktop();
    std::promise<std::optional<bool>> msg;
    std::promise<std::size_t> open;
    std::promise<std::optional<fs::path>> save;
    d->message_dialog(MessageDialog{.title = "Korvane", .message = "Удалить?"}, [&](std::optional<bool> a) { msg.set_value(a); });
    d->open_dialog(FileDialog{.title = "Файл"}, [&](std::vector<fs::path> p) { open.set_value(p.size()); });
    d->save_dialog(FileDialog{.title = "Файл"}, [&](std::optional<fs::path> p) { save.set_value(p); });
    EXPECT_EQ(msg.get_future().get(), std::nullopt);
    EXPECT_EQ(open.get_future().get(), 0u);
    EXPECT_EQ(save.get_future().get(), std::nullopt);
}

TEST(Headless, RunEndsWithTheExitCodeAfterTheExitHandler) {
    auto d = make_headless_desktop();
    std::atomic<int> handled = -1;
    d->on_exit([&](int code) { handled = code; });
    auto ran = std::async(std::launch::async, [&] { return d->run(); });
    d->post([&] { d->exit(3); });
    ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ran.get(), 3);
    EXPECT_EQ(handled, 3);
}

TEST(Headless, TerminateSignalGoesToTheHandler) {
    auto d = make_headless_desktop();
    std::atomic<int> asked = 0;
    d->on_terminate([&] {
        ++asked;
        d->exit(0);
    });
    // A request that comes before the loop runs waits for it: the handler is installed with the desktop.
    ::kill(::getpid(), SIGTERM);
    auto ran = std::async(std::launch::async, [&] { return d->run(); });
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ran.get(), 0);
    EXPECT_EQ(asked, 1);
}

// A restart asked for runs the executable's file as it is now, not the image the process was started from:
// the helper replaces its own file with a script, then restarts; the old image would report "old".
TEST(Relaunch, ExecsThePathTheProgramWasStartedFrom) {
    TempDir dir;
    fs::path prog = dir / "korvane";
    fs::copy_file(kv::testing::bin_dir() / "korvane-test-relaunch", prog);
    std::string cmd = "'" + prog.string() + "' first-start > '" + (dir / "log").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << kv::testing::slurp(dir / "log");
    EXPECT_EQ(kv::testing::slurp(dir / "started"), "new first-start\n");
}

// Exit requests are caught, not blocked: nothing started from a thread of the process inherits them held
// back, and a request arriving while nobody watches waits in the pipe.
TEST(Signals, ExitRequestsAreCaughtAndKeptWithoutAMask) {
    // In a fresh process of its own: no watcher thread of an earlier test reads the pipe.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signals::catch_exit_signals();
            sigset_t mask;
            pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            if (sigismember(&mask, SIGTERM) || sigismember(&mask, SIGINT)) std::_Exit(3);
            // raise() runs the handler on this thread before it returns.
            raise(SIGINT);
            raise(SIGTERM);
            int first = signals::take_exit_signals();
            int second = signals::take_exit_signals();
            std::_Exit(first == 2 && second == 0 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// A write to a peer that has gone fails with EPIPE and the process goes on; exec'd programs still get the
// default disposition (a handler is reset by exec, SIG_IGN would not be).
TEST(Signals, WriteToAClosedPeerFailsInsteadOfEndingTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signals::catch_broken_pipe();
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::_Exit(3);
            std::string block(1 << 16, 'x');
            // The peer reads part of a large write, then closes.
            std::thread peer([fd = fds[1]] {
                char buf[1024];
                (void)::read(fd, buf, sizeof buf);
                ::close(fd);
            });
            ssize_t n = 0;
            for (int i = 0; i < 64 && n >= 0; ++i) n = ::write(fds[0], block.data(), block.size());
            int err = errno;
            peer.join();
            struct sigaction now {};
            sigaction(SIGPIPE, nullptr, &now);
            std::_Exit(n < 0 && err == EPIPE && now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}
