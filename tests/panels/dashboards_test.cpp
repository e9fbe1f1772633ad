#include "panels/dashboards.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "testing/testing.h"

using namespace kv;
using namespace kv::panels;
using namespace std::chrono_literals;
using kv::testing::spit;

namespace {

// The paired machine as the tests script it: the states it answers while online and its replies to requests.
class MacLink final : public BrainLink {
public:
    bool online = false;
    std::map<std::string, json::Json> states;
    std::optional<std::string> reply;  // none: no answer within the wait
    struct Push {
        std::string kind;
        std::string payload;
        std::chrono::seconds wait;
    };
    std::vector<Push> pushes;
    std::vector<std::string> asked;

    std::optional<std::string> ask_agent(const std::string&, std::chrono::milliseconds) override { return std::nullopt; }
    std::optional<json::Json> state(const std::string& name) override {
        asked.push_back(name);
        if (!online) return std::nullopt;
        auto it = states.find(name);
        if (it == states.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> push(const std::string& kind, const json::Json& payload,
                                    std::chrono::seconds wait) override {
        if (!online) return std::nullopt;
        pushes.push_back({kind, payload.dump(), wait});
        return reply;
    }
};

struct Folder {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard env{"KORVANE_STATE_DIR", (dir / "state").string()};
    std::filesystem::path pages() const { return dir / "state" / "дашборды"; }
    void page(const std::string& file, const std::string& body, std::int64_t mtime) {
        spit(pages() / file, body);
        timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (pages() / file).c_str(), times, 0), 0);
    }
};

std::string names(const std::vector<Page>& pages) {
    std::string out;
    for (const Page& p : pages) out += fmt::format("{}{}:{}:{}", out.empty() ? "" : " ", p.name, p.changed, p.bytes);
    return out;
}

}  // namespace

TEST(Dashboards, LocalPagesNewestFirstAndNamesKeptInsideTheFolder) {
    Folder f;
    MacLink mac;
    EXPECT_TRUE(dashboards_list(mac).empty());  // no folder: nothing, no error
    f.page("сто.html", "a", 100);
    f.page("триста.html", "bbb", 300);
    f.page("двести.html", "cc", 200);
    f.page("тоже двести.html", "d", 200);
    f.page("ВЕРХ.HTML", "x", 400);
    f.page("v1.2.html", "\xFF", 50);
    f.page("заметка.txt", "x", 500);
    std::vector<Page> pages = dashboards_list(mac);
    ASSERT_EQ(pages.size(), 5u);
    EXPECT_EQ(pages[0], (Page{"триста", 300, 3}));
    EXPECT_EQ(pages[1].changed, 200u);
    EXPECT_EQ(pages[2].changed, 200u);
    EXPECT_EQ(pages[3], (Page{"сто", 100, 1}));
    EXPECT_EQ(pages[4], (Page{"v1.2", 50, 1}));

    struct Case {
        std::string name, file;
    };
    const Case cases[] = {
        {"Отчёт 2026", "Отчёт 2026.html"},
        {"  отчёт  ", "отчёт.html"},
        {"a/../b", "a____b.html"},
        {"a\\b:c.d", "a_b_c_d.html"},
        {"a\tb\u00A0c", "a_b_c.html"},
        {"x-y_z ٣", "x-y_z ٣.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(local_page_path(c.name).value(), f.pages() / c.file);
    }
    for (std::string empty : {"", "   "}) {
        EXPECT_EQ(dashboard_html(mac, empty).error(), "пустое имя страницы");
        EXPECT_EQ(dashboard_forget(mac, empty).error(), "пустое имя страницы");
    }

    EXPECT_EQ(dashboard_html(mac, "триста").value(), "bbb");
    EXPECT_TRUE(dashboard_html(mac, "v1.2").error().starts_with("страница не читается: "));  // v1_2.html
    f.page("v1_2.html", "\xFF", 60);
    EXPECT_EQ(dashboard_html(mac, "v1.2").error(), "страница не читается: stream did not contain valid UTF-8");
    auto left = dashboard_forget(mac, "триста");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->front().changed, 200u);
    EXPECT_EQ(names(dashboard_forget(mac, "нет такой").value()), names(*left));
    EXPECT_TRUE(mac.pushes.empty());
}

TEST(Dashboards, TheMacAnswersWhenItAnswersAtAll) {
    Folder f;
    f.page("здесь.html", "local", 100);
    MacLink mac;
    mac.online = true;
    mac.states["дашборды"] = json::Json::array();
    EXPECT_TRUE(dashboards_list(mac).empty());  // the Mac's empty list, not the local pages
    mac.states["дашборды"] = json::Json::parse(R"([{"name":"б","changed":5,"bytes":7,"x":1},["а",9,1]])");
    EXPECT_EQ(names(dashboards_list(mac)), "б:5:7 а:9:1");

    // A list the Mac gives wrong (or a null, as a Mac without pages answers): the local pages, each read and
    // removed here, where it was listed; the Mac is not asked for it.
    for (const char* bad : {R"([{"name":"б","changed":5}])", R"([["а",9]])", R"([["а",9,1,2]])",
                            R"([{"name":"б","changed":-5,"bytes":1}])", R"([{"name":"б","changed":1.5,"bytes":1}])",
                            R"({"name":"б","changed":5,"bytes":7})", "null"}) {
        SCOPED_TRACE(bad);
        mac.states["дашборды"] = json::Json::parse(bad);
        EXPECT_EQ(names(dashboards_list(mac)), "здесь:100:5");
        EXPECT_EQ(dashboard_html(mac, "здесь").value(), "local");
    }
    EXPECT_TRUE(mac.pushes.empty());
    EXPECT_EQ(dashboard_forget(mac, "здесь").value().size(), 0u);
    EXPECT_TRUE(mac.pushes.empty());
    EXPECT_FALSE(std::filesystem::exists(f.pages() / "здесь.html"));
    f.page("здесь.html", "local", 100);

    mac.states["дашборды"] = json::Json::array();
    mac.reply = "";
    EXPECT_EQ(dashboard_html(mac, " a/b ").value(), "");
    ASSERT_EQ(mac.pushes.size(), 1u);
    EXPECT_EQ(mac.pushes[0].kind, "dashboard.read");
    EXPECT_EQ(mac.pushes[0].payload, R"({"name":" a/b "})");
    EXPECT_EQ(mac.pushes[0].wait, 30s);
    mac.reply = "что угодно";
    mac.states["дашборды"] = json::Json::array();
    EXPECT_EQ(dashboard_forget(mac, "б").value().size(), 0u);
    EXPECT_EQ(mac.pushes.back().kind, "dashboard.forget");

    mac.reply.reset();
    EXPECT_EQ(dashboard_html(mac, "здесь").error(), "мак не ответил — страница осталась там");
    EXPECT_EQ(dashboard_forget(mac, "здесь").error(), "мак не ответил — страница осталась");
    EXPECT_TRUE(std::filesystem::exists(f.pages() / "здесь.html"));
}

TEST(Dashboards, TheShowcaseFromTheMacElseFromItsFile) {
    Folder f;
    MacLink mac;
    EXPECT_FALSE(dashboard_showcase(mac));
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"pages":["a","b"],"at":7,"extra":true})", true},
        {"[[\"a\",\"b\"],7]  \n", true},
        {"\xEF\xBB\xBF{\"pages\":[\"a\",\"b\"],\"at\":7}", false},
        {R"({"pages":["a","b"],"at":-7})", false},
        {R"({"pages":["a","b"],"at":7.5})", false},
        {R"({"pages":["a","b"]})", false},
        {R"({"pages":["a",1],"at":7})", false},
        {R"({"pages":["a","b"],"at":7} x)", false},
        {R"({"pages":["a","b"],"at":7,"at":8})", false},
        {R"({"pages":["a","b"],"at":7,"x":1,"x":2})", false},
        {R"([["a","b"]])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        spit(f.dir / "state" / "витрина.json", c.text);
        auto s = dashboard_showcase(mac);
        EXPECT_EQ(s.has_value(), c.ok);
        if (s) { EXPECT_EQ(json::to_compact(s->to_json()).value(), R"({"pages":["a","b"],"at":7})"); }
    }
    mac.online = true;
    mac.states["витрина"] = json::Json::parse(R"({"pages":["m"],"at":9})");
    EXPECT_EQ(dashboard_showcase(mac)->pages, std::vector<std::string>{"m"});
    mac.states["витрина"] = json::Json::parse(R"({"pages":"m"})");
    EXPECT_FALSE(dashboard_showcase(mac));  // the file is still the last bad case
}

// A page is shown whole, so one past the bound is refused before a byte of it is taken in: its room is asked at
// the file's size first, and a page with no room is never read. The Mac's page is held to the same bound.
TEST(Dashboards, APagePastTheBoundIsRefusedBeforeItIsRead) {
    Folder f;
    f.page("край.html", std::string(kPageLimit, 'a'), 100);
    f.page("большая.html", "", 200);
    ASSERT_EQ(::truncate((f.pages() / "большая.html").c_str(), 40 << 20), 0);  // sparse: no disk, all zeros
    f.page("ещё байт.html", std::string(kPageLimit + 1, 'a'), 300);
    MacLink mac;
    std::vector<std::size_t> asked;
    bool room = true;
    const PageRoom ask = [&](std::size_t bytes) {
        asked.push_back(bytes);
        return room;
    };
    for (const char* name : {"большая", "ещё байт"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dashboard_html(mac, name, ask).error(), kPageTooLarge);
    }
    EXPECT_TRUE(asked.empty());
    auto edge = dashboard_html(mac, "край", ask);
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->size(), kPageLimit);
    EXPECT_EQ(asked, (std::vector<std::size_t>{kPageLimit}));
    room = false;
    EXPECT_EQ(dashboard_html(mac, "край", ask).error(), kPageNoRoom);

    mac.online = true;
    mac.states["дашборды"] = json::Json::array();
    mac.reply = std::string(kPageLimit + 1, 'm');
    EXPECT_EQ(dashboard_html(mac, "там").error(), kPageTooLarge);
}

// A page list and a showcase are one ordinary answer each: the pages past it, the oldest, are left out.
TEST(Dashboards, ListsStayWithinOneAnswer) {
    Folder f;
    const std::string wide(200, 'x');
    for (int i = 0; i < 600; ++i) f.page(fmt::format("{}{:03}.html", wide, i), "p", 1000 + i);
    MacLink mac;
    std::vector<Page> pages = dashboards_list(mac);
    ASSERT_GT(pages.size(), 100u);
    ASSERT_LT(pages.size(), 600u);
    EXPECT_EQ(pages.front().name, wide + "599");
    EXPECT_LT(pages_to_json(pages).dump().size(), 64u << 10);

    mac.online = true;
    json::Json list = json::Json::array(), names = json::Json::array();
    for (int i = 0; i < 600; ++i) {
        list.push_back(json::Json{{"name", wide + std::to_string(i)}, {"changed", i}, {"bytes", 1}});
        names.push_back(wide + std::to_string(i));
    }
    mac.states["дашборды"] = list;
    mac.states["витрина"] = json::Json{{"pages", names}, {"at", 1}};
    pages = dashboards_list(mac);
    EXPECT_EQ(pages.front().name, wide + "0");
    EXPECT_LT(pages_to_json(pages).dump().size(), 64u << 10);
    auto showcase = dashboard_showcase(mac);
    ASSERT_TRUE(showcase);
    EXPECT_GT(showcase->pages.size(), 100u);
    EXPECT_LT(showcase->to_json().dump().size(), 64u << 10);
}

// Pages are the folder's own files. A link that leads outside the folder (to a file elsewhere, to /dev/zero, up
// through "..") is neither listed nor read, while a link to another page of the folder is a page; a pipe or a
// device is not listed and, asked for by name, is refused in our words at once, without waiting for a writer.
TEST(Dashboards, PagesAreTheFoldersOwnFilesAndWhatIsNoFileIsRefusedInOurWords) {
    Folder f;
    MacLink mac;
    f.page("своя.html", "своя", 100);
    spit(f.dir / "чужая.html", "секрет вне папки");
    std::filesystem::create_symlink(f.dir / "чужая.html", f.pages() / "наружу.html");
    std::filesystem::create_symlink("../../чужая.html", f.pages() / "вверх.html");
    std::filesystem::create_symlink("/dev/zero", f.pages() / "нули.html");
    std::filesystem::create_symlink("своя.html", f.pages() / "двойник.html");
    ASSERT_EQ(::mkfifo((f.pages() / "труба.html").c_str(), 0600), 0);

    std::vector<std::string> listed;
    for (const Page& p : dashboards_list(mac)) listed.push_back(p.name);
    std::ranges::sort(listed);
    EXPECT_EQ(listed, (std::vector<std::string>{"двойник", "своя"}));

    struct Case {
        std::string name, answer;
    };
    const std::string outside = "error:страница не читается: ссылка ведёт за пределы папки дашбордов";
    const Case cases[] = {
        {"своя", "своя"},
        {"двойник", "своя"},
        {"наружу", outside},
        {"вверх", outside},
        {"нули", outside},
        {"труба", "error:страница не читается: это не обычный файл"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto html = dashboard_html(mac, c.name);
        EXPECT_EQ(html ? *html : "error:" + html.error(), c.answer);
    }
}
