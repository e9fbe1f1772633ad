#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "bridge/permissions.h"
#include "bridge_fixture.h"

using namespace kv;
using namespace kv::bridge;
using namespace kv::bridge::testing;
namespace fs = std::filesystem;

TEST(PagePermissions, BothWindowsMayDoTheSameAndNoOtherWindowMayDoAnything) {
    BridgeFixture f;
    struct Case {
        std::string cmd, args, main;  // the answer for "main" and "dashboard"
    };
    std::vector<Case> cases = {
        {"shell:event|unlisten", R"({"event":"korvane://event"})", "ok:null"},
        {"shell:dialog|open", R"({"directory":true,"multiple":false})", "ok:null"},
        {"shell:dialog|message", R"({"message":"привет"})", "ok:null"},
        {"shell:window|set_focus", "{}", "ok:null"},
        {"shell:autostart|enable", "{}", "error:Command shell:autostart|enable not allowed by ACL"},
        {"shell:autostart|is_enabled", "{}", "error:Command shell:autostart|is_enabled not allowed by ACL"},
        {"shell:global-shortcut|register", R"({"shortcut":"Ctrl+K"})",
         "error:Command shell:global-shortcut|register not allowed by ACL"},
        {"shell:updater|check", "{}", "error:Command shell:updater|check not allowed by ACL"},
        {"shell:window|set_title", R"({"value":"x"})", "error:Command shell:window|set_title not allowed by ACL"},
        {"shell:window|minimize", "{}", "error:Command shell:window|minimize not allowed by ACL"},
        {"shell:nothing|here", "{}", "error:Command shell:nothing|here not found"},
        {"shell:", "{}", "error:Command shell: not found"},
    };
    for (std::string label : {"main", "dashboard", "guest"}) {
        auto c = f.connect(label);
        ASSERT_TRUE(c);
        for (const Case& k : cases) {
            SCOPED_TRACE(label + " " + k.cmd);
            std::string expected = k.main;
            if (label == "guest" && !expected.ends_with("not found"))
                expected = "error:Command " + k.cmd + " not allowed by ACL";
            EXPECT_EQ(answer_of(*c, k.cmd, k.args), expected);
        }
        // Listening hands out a fresh id.
        auto listen = answer_of(*c, "shell:event|listen", R"({"event":"korvane://event"})");
        if (label == "guest") EXPECT_EQ(listen, "error:Command shell:event|listen not allowed by ACL");
        else EXPECT_TRUE(listen.starts_with("ok:")) << listen;
    }
    auto done = f.desktop.taken();
    EXPECT_EQ(done, (std::vector<std::string>{"dialog:open", "dialog:message", "window:set_focus:main", "dialog:open",
                                              "dialog:message", "window:set_focus:dashboard"}));
}

// The dashboard window's page reaches only the commands it shows its panels and pages with; every other window
// (the main one, a local tool) reaches them all. Nothing of a refused call gets to the commands.
TEST(PagePermissions, TheDashboardWindowCallsOnlyItsOwnCommands) {
    std::vector<std::string> delivered;
    std::mutex m;
    BridgeFixture f([&](Call c) {
        {
            std::lock_guard g(m);
            delivered.push_back(c.label + ":" + c.cmd);
        }
        c.respond(json::Json(c.cmd).dump());
    });
    auto dashboard = f.connect("dashboard");
    auto main = f.connect("main");
    auto tool = f.connect("korvane-call");
    ASSERT_TRUE(dashboard && main && tool);
    for (std::string_view cmd : kDashboardCommands) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(answer_of(*dashboard, cmd), fmt::format("ok:\"{}\"", cmd));
    }
    for (std::string cmd : {"get_config", "set_secret", "fs_read", "dashboard_forget", "dashboard_showcase",
                            "dashboards_list", "link_join", "Dashboard_fetch", "dashboard_fetch ", "nothing"}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(answer_of(*dashboard, cmd), "error:Command " + cmd + " not allowed by ACL");
        EXPECT_EQ(answer_of(*main, cmd), "ok:" + json::Json(cmd).dump());
        EXPECT_EQ(answer_of(*tool, cmd), "ok:" + json::Json(cmd).dump());
    }
    std::lock_guard g(m);
    EXPECT_EQ(std::count_if(delivered.begin(), delivered.end(), [](const std::string& d) { return d.starts_with("dashboard:"); }),
              static_cast<std::ptrdiff_t>(std::size(kDashboardCommands)));
}

TEST(PagePermissions, OpenerOpensOnlyWebMailAndPhoneAddresses) {
    BridgeFixture f;
    auto c = f.connect("dashboard");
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
