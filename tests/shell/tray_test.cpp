#include "shell/tray.h"

#include <gtest/gtest.h>

#include "fakes.h"

using namespace kv;
using namespace std::chrono_literals;
using kv::fakes::FakeApp;

TEST(Tray, MenuTextsOrderAndStatusLine) {
    auto spec = tray_spec("png");
    EXPECT_EQ(spec.tooltip, "Korvane");
    EXPECT_EQ(spec.icon_png, "png");
    struct Row {
        const char* id;
        const char* text;
        bool enabled;
    };
    const Row rows[] = {
        {"link-status", "Связь: проверяю…", false},
        {"show", "Открыть Korvane", true},
        {"stop-all", "Остановить всё", true},
        {"quit", "Выход", true},
    };
    ASSERT_EQ(spec.items.size(), std::size(rows));
    for (std::size_t i = 0; i < spec.items.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(spec.items[i].id, rows[i].id);
        EXPECT_EQ(spec.items[i].text, rows[i].text);
        EXPECT_EQ(spec.items[i].enabled, rows[i].enabled);
    }
}

TEST(Tray, BuildShowsTrayAndTheStatusTaskRewritesTheFirstLine) {
    FakeApp f;
    ASSERT_TRUE(build_tray(f.handle(), "png", 20ms));
    ASSERT_TRUE(f.desktop->wait_log(
        [](const auto& log) { return std::ranges::count(log, std::string("tray link-status Связь: мак не сопряжён")) > 0; },
        5s));
    f.link->set_status("на связи, в очереди 0");
    ASSERT_TRUE(f.desktop->wait_log(
        [](const auto& log) {
            return std::ranges::count(log, std::string("tray link-status Связь: на связи, в очереди 0")) > 0;
        },
        5s));
    EXPECT_EQ(f.desktop->tray_items().front().text, "Связь: на связи, в очереди 0");
    EXPECT_FALSE(f.desktop->tray_items().front().enabled);
}

TEST(Tray, BuildFailureIsReturned) {
    FakeApp f;
    f.desktop->fail("create_tray");
    auto r = build_tray(f.handle(), "png", 1s);
    ASSERT_FALSE(r);
    EXPECT_FALSE(f.desktop->has_tray());
}

TEST(Tray, ShortcutTable) {
    struct Row {
        const char* name;
        bool has_main;
        bool visible;
        bool focused;
        const char* failing;  // an operation of the fake that fails, or ""
        ShortcutState state;
        std::vector<std::string> log;
        bool asks;
    };
    const std::vector<std::string> bring_up = {"is_visible main", "show main", "focus main",
                                               "emit korvane://event \"korvane://ask\""};
    const Row rows[] = {
        {"release does nothing", true, false, false, "", ShortcutState::released, {}, false},
        {"no main window", false, false, false, "", ShortcutState::pressed, {}, false},
        {"hidden: shown, focused, asked", true, false, false, "", ShortcutState::pressed, bring_up, true},
        {"visible behind others: brought up",
         true,
         true,
         false,
         "",
         ShortcutState::pressed,
         {"is_visible main", "is_focused main", "show main", "focus main", "emit korvane://event \"korvane://ask\""},
         true},
        {"visible and focused: hidden", true, true, true, "", ShortcutState::pressed,
         {"is_visible main", "is_focused main", "hide main"}, false},
        {"visibility unknown: brought up", true, true, true, "is_visible", ShortcutState::pressed, bring_up, true},
        {"focus unknown: brought up",
         true,
         true,
         true,
         "is_focused",
         ShortcutState::pressed,
         {"is_visible main", "is_focused main", "show main", "focus main", "emit korvane://event \"korvane://ask\""},
         true},
        {"failed show still focuses and asks", true, false, false, "show", ShortcutState::pressed, bring_up, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeApp f;
        if (!row.has_main)
            f.desktop->close("main");
        else
            f.desktop->add_window("main", RecordingDesktop::Window{row.visible, row.focused});
        if (*row.failing) f.desktop->fail(row.failing);
        f.desktop->clear_log();
        on_global_shortcut(f.handle(), row.state);
        EXPECT_EQ(f.desktop->log(), row.log);
        auto emitted = f.desktop->emitted();
        EXPECT_EQ(emitted.size(), row.asks ? 1u : 0u);
        if (row.asks && !emitted.empty()) {
            EXPECT_EQ(emitted[0].event, "korvane://event");
            EXPECT_EQ(emitted[0].payload, json::Json("korvane://ask"));
        }
    }
}

TEST(Tray, ClosingMainHidesItOtherWindowsClose) {
    FakeApp f;
    f.desktop->add_window("main", RecordingDesktop::Window{true, true});
    f.desktop->add_window("dashboard");
    bool told = false;
    f.desktop->on_close_requested([d = f.desktop.get(), &told](const std::string& label) {
        return hide_main_on_close(*d, label, told);
    });
    f.desktop->clear_log();
    EXPECT_FALSE(f.desktop->request_close("main"));
    ASSERT_TRUE(f.desktop->window("main"));
    EXPECT_FALSE(f.desktop->window("main")->visible);
    EXPECT_TRUE(f.desktop->request_close("dashboard"));
    EXPECT_FALSE(f.desktop->window("dashboard"));
    // The first close into the tray says once where Korvane went.
    EXPECT_EQ(f.desktop->log(), (std::vector<std::string>{"hide main", "message " + std::string(kInTrayNotice), "closed dashboard"}));

    // The tray's "show" brings the same window back; a second close hides it without a word.
    on_tray_menu(f.handle(), "show");
    EXPECT_TRUE(f.desktop->window("main")->visible);
    EXPECT_TRUE(f.desktop->window("main")->focused);
    EXPECT_TRUE(f.desktop->emitted().empty());
    f.desktop->clear_log();
    EXPECT_FALSE(f.desktop->request_close("main"));
    EXPECT_EQ(f.desktop->log(), (std::vector<std::string>{"hide main"}));
}

// No tray host on the session: a hidden window could never be found again, so closing only iconifies it.
TEST(Tray, WithoutATrayHostClosingMainIconifiesIt) {
    FakeApp f;
    f.desktop->add_window("main", RecordingDesktop::Window{true, true});
    f.desktop->set_tray_host(false);
    bool told = false;
    f.desktop->on_close_requested([d = f.desktop.get(), &told](const std::string& label) {
        return hide_main_on_close(*d, label, told);
    });
    f.desktop->clear_log();
    EXPECT_FALSE(f.desktop->request_close("main"));
    EXPECT_EQ(f.desktop->log(), (std::vector<std::string>{"minimize main"}));
    ASSERT_TRUE(f.desktop->window("main"));
    EXPECT_TRUE(f.desktop->window("main")->visible);
    EXPECT_FALSE(told);
}

TEST(Tray, QuitStopsRecorderThenComponentsThenExitsZero) {
    FakeApp f;
    // Slow steps show that each waits for the one before.
    f.recorder->shutdown_takes = 50ms;
    f.supervisor->stop_all_takes = 50ms;
    std::atomic<bool> stopped_before_exit = false;
    f.desktop->on_exit([&](int) { stopped_before_exit = f.log.has("stop_all end"); });
    on_tray_menu(f.handle(), "quit");
    ASSERT_EQ(f.desktop->wait_exit(5s), 0);
    auto log = f.log.all();
    EXPECT_EQ(log, (std::vector<std::string>{"recorder shutdown", "stop_all begin", "stop_all end"}));
    EXPECT_TRUE(stopped_before_exit);
}

TEST(Tray, StopAllLeavesTheRecorderAndDoesNotExit) {
    FakeApp f;
    on_tray_menu(f.handle(), "stop-all");
    ASSERT_TRUE(f.log.wait_has("stop_all end"));
    EXPECT_FALSE(f.log.has("recorder shutdown"));
    EXPECT_EQ(f.desktop->wait_exit(50ms), std::nullopt);
}

TEST(Tray, StatusItemAndUnknownIdsDoNothing) {
    FakeApp f;
    f.desktop->clear_log();
    on_tray_menu(f.handle(), "link-status");
    on_tray_menu(f.handle(), "nope");
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(f.desktop->log().empty());
    EXPECT_TRUE(f.log.all().empty());
}
