#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "bridge/permissions.h"
#include "bridge_fixture.h"

using namespace kv;
using namespace kv::bridge;
using namespace kv::bridge::testing;
namespace fs = std::filesystem;

// Each window's socket has the rights of the window its token was made for, whatever label its address writes:
// the main window every permitted operation, the dashboard window only hearing events and naming the program, any
// other window nothing. The bridge's own token (the user's tools) has the main window's.
TEST(PagePermissions, EachWindowsShellOperationsComeFromItsToken) {
    BridgeFixture f;
    struct Case {
        std::string cmd, args, main;  // the main window's answer
        bool dashboard = false;       // the dashboard window's answer is the main one's
    };
    std::vector<Case> cases = {
        {"shell:event|unlisten", R"({"event":"korvane://event"})", "ok:null", true},
        {"shell:app|name", "{}", "ok:\"Korvane\"", true},
        {"shell:event|emit", R"({"event":"korvane://event","payload":{"type":"ask"}})", "ok:null"},
        {"shell:event|emit_to", R"({"target":"main","event":"korvane://event"})", "ok:null"},
        {"shell:dialog|open", R"({"directory":true,"multiple":false})", "ok:null"},
        {"shell:dialog|message", R"({"message":"привет"})", "ok:null"},
        {"shell:opener|open_url", R"({"url":"https://example.org/"})", "ok:null"},
        {"shell:webview|create_webview_window", R"({"label":"x","url":"index.html"})", "ok:null"},
        {"shell:window|set_focus", "{}", "ok:null"},
        {"shell:autostart|enable", "{}", "error:Command shell:autostart|enable not allowed by ACL", true},
        {"shell:global-shortcut|register", R"({"shortcut":"Ctrl+K"})",
         "error:Command shell:global-shortcut|register not allowed by ACL", true},
        {"shell:updater|check", "{}", "error:Command shell:updater|check not allowed by ACL", true},
        {"shell:window|set_title", R"({"value":"x"})", "error:Command shell:window|set_title not allowed by ACL", true},
        {"shell:nothing|here", "{}", "error:Command shell:nothing|here not found", true},
        {"shell:", "{}", "error:Command shell: not found", true},
    };
    struct Socket {
        std::string name;
        std::unique_ptr<Client> client;
        std::string rights;  // the window whose answers it gets
    };
    std::vector<Socket> sockets;
    sockets.push_back({"main window", f.connect_window("main", "main"), "main"});
    sockets.push_back({"dashboard window as main", f.connect_window("dashboard", "main"), "dashboard"});
    sockets.push_back({"another window as main", f.connect_window("guest", "main"), "guest"});
    sockets.push_back({"the bridge's token", f.connect("korvane-call"), "main"});
    for (auto& s : sockets) {
        ASSERT_TRUE(s.client) << s.name;
        for (const Case& k : cases) {
            SCOPED_TRACE(s.name + " " + k.cmd);
            std::string expected = k.main;
            const bool same = s.rights == "main" || (s.rights == "dashboard" && k.dashboard) ||
                              expected.ends_with("not found");
            if (!same) expected = "error:Command " + k.cmd + " not allowed by ACL";
            EXPECT_EQ(answer_of(*s.client, k.cmd, k.args), expected);
        }
        auto listen = answer_of(*s.client, "shell:event|listen", R"({"event":"korvane://event"})");
        if (s.rights == "guest") EXPECT_EQ(listen, "error:Command shell:event|listen not allowed by ACL");
        else EXPECT_TRUE(listen.starts_with("ok:")) << listen;
        (void)s.client->take_events();
    }
    // Only the main window and the tool reached the desktop; a window's own operations name the window its token
    // was made for, the tool's the label it wrote.
    const std::vector<std::string> once = {"dialog:open", "dialog:message", "url:https://example.org/", "create_window"};
    auto done = f.desktop.taken();
    std::vector<std::string> expected = once;
    expected.push_back("window:set_focus:main");
    expected.insert(expected.end(), once.begin(), once.end());
    expected.push_back("window:set_focus:korvane-call");
    EXPECT_EQ(done, expected);
}

// A socket opened with the dashboard window's token reaches only the commands that window shows its panels and
// pages with, whatever label its address writes; a window of any other label reaches none. The main window and
// the user's tools reach them all. Nothing of a refused call gets to the commands, and what does is told the
// window's own label.
TEST(PagePermissions, EachWindowsCommandsComeFromItsToken) {
    std::vector<std::string> delivered;
    std::mutex m;
    BridgeFixture f([&](Call c) {
        {
            std::lock_guard g(m);
            delivered.push_back(c.label + ":" + c.cmd);
        }
        c.respond(json::Json(c.cmd).dump());
    });
    auto dashboard = f.connect_window("dashboard", "main");
    auto guest = f.connect_window("guest", "main");
    auto main = f.connect_window("main", "dashboard");
    auto tool = f.connect("korvane-call");
    ASSERT_TRUE(dashboard && guest && main && tool);
    for (std::string_view cmd : kDashboardCommands) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(answer_of(*dashboard, cmd), fmt::format("ok:\"{}\"", cmd));
        EXPECT_EQ(answer_of(*main, cmd), fmt::format("ok:\"{}\"", cmd));
    }
    for (std::string cmd : {"get_config", "set_secret", "fs_read", "dashboard_forget", "dashboard_showcase",
                            "dashboards_list", "link_join", "Dashboard_fetch", "dashboard_fetch ", "nothing"}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(answer_of(*dashboard, cmd), "error:Command " + cmd + " not allowed by ACL");
        EXPECT_EQ(answer_of(*main, cmd), "ok:" + json::Json(cmd).dump());
        EXPECT_EQ(answer_of(*tool, cmd), "ok:" + json::Json(cmd).dump());
    }
    EXPECT_EQ(answer_of(*guest, "panels_list"), "error:Command panels_list not allowed by ACL");
    EXPECT_EQ(answer_of(*guest, "set_secret", R"({"name":"A","value":"b"})"),
              "error:Command set_secret not allowed by ACL");
    std::lock_guard g(m);
    auto from = [&](std::string_view who) {
        return std::count_if(delivered.begin(), delivered.end(), [&](const std::string& d) { return d.starts_with(who); });
    };
    EXPECT_EQ(from("dashboard:"), static_cast<std::ptrdiff_t>(std::size(kDashboardCommands)));
    EXPECT_EQ(from("main:"), static_cast<std::ptrdiff_t>(std::size(kDashboardCommands)) + 10);
    EXPECT_EQ(from("korvane-call:"), 10);
    EXPECT_EQ(from("guest:"), 0);
}

// A token of no window and of no start opens nothing; each window's token is its own and stays the same.
TEST(PagePermissions, WindowTokensAreEachWindowsOwn) {
    BridgeFixture f;
    auto tokens = f.server->window_tokens();
    const std::string main = tokens("main"), dashboard = tokens("dashboard");
    EXPECT_EQ(tokens("main"), main);
    EXPECT_NE(main, dashboard);
    EXPECT_NE(main, f.server->token());
    EXPECT_EQ(main.size(), f.server->token().size());
    ClientOptions o = f.options("main");
    o.token = main.substr(0, main.size() - 1) + (main.back() == '0' ? '1' : '0');
    auto forged = Client::connect(o);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error(), "сервер отказал: 403 нет доступа: неверный токен");
    o.token = "";
    EXPECT_FALSE(Client::connect(o));
}

TEST(PagePermissions, OpenerOpensOnlyWebMailAndPhoneAddresses) {
    BridgeFixture f;
    auto c = f.connect("main");
    ASSERT_TRUE(c);
    struct Case {
        std::string url;
        bool opens;
    };
    std::vector<Case> cases = {
        {"https://accounts.example.com/o/oauth2/auth?x=1", true},
        {"http://localhost:3000/", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"mailto:someone@example.com", true},
        {"tel:+79990000000", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"http:example.com", false},
        {" https://example.com", false},
        {"https", false},
        {"", false},
        {"smb://server/share", false},
    };
    std::vector<std::string> expected;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        json::Json args = {{"url", k.url}};
        auto a = answer_of(*c, "shell:opener|open_url", args.dump());
        if (k.opens) {
            EXPECT_EQ(a, "ok:null");
            expected.push_back("url:" + k.url);
        } else {
            EXPECT_TRUE(a.starts_with("error:")) << a;
        }
    }
    EXPECT_EQ(f.desktop.taken(), expected);
    EXPECT_EQ(answer_of(*c, "shell:opener|open_url", "{}"),
              "error:invalid args `url` for command `open_url`: command open_url missing required key url");
}

TEST(PagePermissions, OpenerOpensOnlyRecordingsAndWorldsByRealPath) {
    BridgeFixture f;
    fs::path rec = f.dir / "meetings" / "inbox", worlds = f.dir / "state" / "миры";
    kv::testing::spit(rec / "2026-12-01" / "transcript.txt", "текст");
    fs::create_directories(worlds / "Остров");
    kv::testing::spit(f.dir / "meetings" / "inbox-other" / "x.txt", "чужое");
    kv::testing::spit(f.dir / "secret.txt", "секрет");
    fs::create_symlink(f.dir / "secret.txt", rec / "link.txt");
    fs::create_directory_symlink(f.dir / "meetings" / "inbox-other", worlds / "ссылка");
    f.roots = {rec, worlds};
    auto c = f.connect("main");
    ASSERT_TRUE(c);
    struct Case {
        fs::path path;
        bool opens;
    };
    std::vector<Case> cases = {
        {rec / "2026-12-01" / "transcript.txt", true},
        {worlds / "Остров", true},
        {rec / "2026-12-01" / ".." / "2026-12-01" / "transcript.txt", true},
        {f.dir / "meetings" / "inbox-other" / "x.txt", false},  // shares the folder's name as a prefix only
        {rec / ".." / ".." / "secret.txt", false},
        {rec / "link.txt", false},                             // a link inside that leads outside
        {worlds / "ссылка" / "x.txt", false},
        {rec / "missing.txt", false},
        {"/etc/passwd", false},
    };
    std::vector<std::string> expected;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path.string());
        json::Json args = {{"path", k.path.string()}};
        auto a = answer_of(*c, "shell:opener|open_path", args.dump());
        auto r = answer_of(*c, "shell:opener|reveal_item_in_dir", args.dump());
        if (k.opens) {
            EXPECT_EQ(a, "ok:null");
            EXPECT_EQ(r, "ok:null");
            auto real = fs::canonical(k.path).string();
            expected.push_back("path:" + real);
            expected.push_back("reveal:" + real);
        } else {
            EXPECT_TRUE(a.starts_with("error:")) << a;
            EXPECT_TRUE(r.starts_with("error:")) << r;
        }
    }
    EXPECT_EQ(f.desktop.taken(), expected);
}

// Without roots of its own the opener opens the state's worlds and the manifests folder the components screen
// offers; anything else is refused in words a user reads.
TEST(PagePermissions, OpenerOpensTheManifestsFolderItOffers) {
    kv::testing::TempDir manifests_home;
    const fs::path manifests = manifests_home / "manifests";
    fs::create_directories(manifests);
    kv::testing::EnvGuard named("KORVANE_MANIFESTS", manifests.string());
    BridgeFixture f({}, [](Options& o) { o.open_roots = nullptr; });
    fs::create_directories(f.dir / "state" / "миры" / "Остров");
    kv::testing::spit(f.dir / "secret.txt", "секрет");
    auto c = f.connect("main");
    ASSERT_TRUE(c);
    auto open = [&](const fs::path& p) { return answer_of(*c, "shell:opener|open_path", json::Json{{"path", p.string()}}.dump()); };
    EXPECT_EQ(open(manifests), "ok:null");
    EXPECT_EQ(open(f.dir / "state" / "миры" / "Остров"), "ok:null");
    EXPECT_EQ(open(f.dir / "secret.txt"),
              "error:Korvane открывает только записи встреч, папки миров и папку манифестов, а этот путь не из них");
    EXPECT_EQ(f.desktop.taken(), (std::vector<std::string>{"path:" + fs::canonical(manifests).string(),
                                                           "path:" + fs::canonical(f.dir / "state" / "миры" / "Остров").string()}));
}

TEST(PagePermissions, UrlSchemeCheck) {
    EXPECT_TRUE(check_open_url("https://x"));
    EXPECT_FALSE(check_open_url("https:"));
    EXPECT_FALSE(check_open_url("https://"));
    EXPECT_FALSE(check_open_url("1http://x"));
}

// What a socket hears of a broadcast is its token's window's to say, never the label its address writes: the main
// window and the user's tools hear every event (the conversation as it streams, component lines, key waits, what
// the main page emits), the dashboard window none of them, since its pages listen to nothing, and a window of a new
// label, which may not listen, none. An event aimed at a label reaches only sockets of that label that may hear it.
TEST(PagePermissions, ASocketHearsOnlyWhatItsWindowMayListenTo) {
    BridgeFixture f;
    struct Socket {
        std::string name;
        std::unique_ptr<Client> client;
        bool hears = false;
    };
    std::vector<Socket> sockets;
    sockets.push_back({"main window", f.connect_window("main", "main"), true});
    sockets.push_back({"dashboard window", f.connect_window("dashboard", "dashboard"), false});
    sockets.push_back({"dashboard window as main", f.connect_window("dashboard", "main"), false});
    sockets.push_back({"a new window as main", f.connect_window("guest", "main"), false});
    sockets.push_back({"the bridge's token as dashboard", f.connect("dashboard"), true});
    for (const Socket& s : sockets) ASSERT_TRUE(s.client) << s.name;

    f.server->emit(kEvent, json::Json{{"type", "log"}, {"id", "whisper"}});
    emit_brain_delta(*f.server, "ответ ассистента");
    f.server->emit("korvane://mac-wait", json::Json{{"key", "openai"}});
    EXPECT_EQ(answer_of(*sockets[0].client, "shell:event|emit", R"({"event":"korvane://event","payload":"заметка"})"),
              "ok:null");
    EXPECT_EQ(answer_of(*sockets[0].client, "shell:event|emit_to",
                        R"({"target":"dashboard","event":"korvane://event","payload":"только для дашборда"})"),
              "ok:null");
    const std::vector<std::string> everything = {
        R"({"event":"korvane://event","payload":{"type":"log","id":"whisper"}})",
        R"({"event":"korvane://brain-delta","payload":"ответ ассистента"})",
        R"({"event":"korvane://mac-wait","payload":{"key":"openai"}})",
        R"({"event":"korvane://event","payload":"заметка"})",
    };
    for (Socket& s : sockets) {
        SCOPED_TRACE(s.name);
        // An answer asked after the emits comes after every event queued for the socket before it.
        (void)answer_of(*s.client, "shell:app|name");
        std::vector<std::string> heard = s.client->take_events();
        std::vector<std::string> expected;
        if (s.hears) expected = everything;
        if (s.name == "the bridge's token as dashboard")
            expected.push_back(R"({"event":"korvane://event","payload":"только для дашборда"})");
        EXPECT_EQ(heard, expected);
    }
    EXPECT_TRUE(may_hear("korvane://brain-delta", "main"));
    for (std::string_view window : {"dashboard", "guest", ""})
        for (std::string_view event : {"korvane://event", "korvane://brain-delta", "korvane://mac-wait"})
            EXPECT_FALSE(may_hear(event, window)) << window << " " << event;
}
