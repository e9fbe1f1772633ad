#include "panels/window.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "platform/fake/recording_desktop.h"
#include "testing/fake_http.h"
#include "testing/flood_http.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::panels;
using namespace std::chrono_literals;

namespace {

MonitorInfo monitor(std::optional<std::string> name, int x, int y, int w, int h) {
    MonitorInfo m;
    m.name = std::move(name);
    m.x = x, m.y = y, m.width = w, m.height = h;
    return m;
}

}  // namespace

TEST(DashboardWindow, AddressesEncodeNamesByteByByte) {
    EXPECT_EQ(percent_encode("Az09-._~ ,/"), "Az09-._%7E%20%2C%2F");
    EXPECT_EQ(percent_encode("я"), "%D1%8F");
    EXPECT_EQ(dashboard_address({}), "index.html?dashboard=1");
    EXPECT_EQ(dashboard_address({"продажи", "a,b"}), "index.html?dashboard=1&pages=%D0%BF%D1%80%D0%BE%D0%B4%D0%B0%D0%B6%D0%B8,a%2Cb");
}

TEST(DashboardWindow, OpenBuildsTheFramelessWindowWithTheChosenPages) {
    struct Case {
        OpenRequest request;
        std::string url;
    };
    const std::vector<Case> cases = {
        {{}, "index.html?dashboard=1"},
        {{std::nullopt, "один", std::nullopt}, "index.html?dashboard=1&pages=%D0%BE%D0%B4%D0%B8%D0%BD"},
        {{std::nullopt, "p", std::vector<std::string>{}}, "index.html?dashboard=1&pages=p"},
        {{std::nullopt, "p", std::vector<std::string>{"a b", "c"}}, "index.html?dashboard=1&pages=a%20b,c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        RecordingDesktop d;
        // No old window: built at once (an hour's pause would stop the test).
        auto r = dashboard_open(d, c.request, 1h);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "дашборд открыт");
        EXPECT_EQ(d.log(), std::vector<std::string>{"create dashboard " + c.url});
        auto spec = d.spec("dashboard");
        ASSERT_TRUE(spec);
        EXPECT_EQ(spec->title, "Korvane — дашборд");
        EXPECT_EQ(spec->width, 1280);
        EXPECT_EQ(spec->height, 800);
        EXPECT_TRUE(spec->frameless);
        EXPECT_TRUE(spec->always_on_top);
        EXPECT_FALSE(spec->monitor);
    }
}

TEST(DashboardWindow, OpenReplacesAnOldWindowAfterThePauseEvenWhenItWillNotClose) {
    for (bool refuses : {false, true}) {
        SCOPED_TRACE(refuses);
        RecordingDesktop d;
        d.add_window("dashboard");
        if (refuses) d.fail("close");
        auto started = std::chrono::steady_clock::now();
        auto r = dashboard_open(d, {}, 40ms);
        ASSERT_TRUE(r) << r.error();
        EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
        EXPECT_EQ(d.log(), (std::vector<std::string>{"close dashboard", "create dashboard index.html?dashboard=1"}));
    }
}

TEST(DashboardWindow, OpenPlacesTheWindowOnTheFirstMonitorOfThatName) {
    RecordingDesktop d;
    d.set_monitors({monitor(std::nullopt, 0, 0, 800, 600), monitor("DELL", -1920, 0, 1920, 1080),
                    monitor("DELL", 1920, 0, 2560, 1440)});
    auto r = dashboard_open(d, {"DELL", std::nullopt, std::nullopt}, 0ms);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "дашборд на мониторе «DELL»");
    EXPECT_EQ(d.log(), (std::vector<std::string>{"create dashboard index.html?dashboard=1", "position -1920,0 dashboard",
                                                 "size 1920x1080 dashboard", "fullscreen dashboard"}));

    // An unnamed monitor never matches, the empty name included; the window stays where the shell put it.
    for (std::string wanted : {"", "HP"}) {
        SCOPED_TRACE(wanted);
        d.clear_log();
        r = dashboard_open(d, {wanted, std::nullopt, std::nullopt}, 0ms);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "запомненный монитор не найден — открыл на текущем");
        EXPECT_EQ(d.log(), (std::vector<std::string>{"close dashboard", "create dashboard index.html?dashboard=1"}));
    }
}

TEST(DashboardWindow, PlacementFailuresAreIgnoredAndABuildFailureIsTheAnswer) {
    RecordingDesktop d;
    d.set_monitors({monitor("LG", 0, 0, 3840, 2160)});
    d.fail("position 0,0");
    d.fail("size 3840x2160");
    d.fail("fullscreen");
    auto r = dashboard_open(d, {"LG", std::nullopt, std::nullopt}, 0ms);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "дашборд на мониторе «LG»");
    EXPECT_EQ(d.log().size(), 4u);

    RecordingDesktop broken;
    broken.fail("create_window");
    EXPECT_EQ(dashboard_open(broken, {}, 0ms), std::unexpected(std::string("окно не создалось")));
}

TEST(DashboardWindow, CloseAndMonitors) {
    RecordingDesktop d;
    EXPECT_TRUE(dashboard_close(d));  // no window: nothing to do
    EXPECT_TRUE(d.log().empty());
    EXPECT_EQ(dashboard_monitors(d), std::unexpected(std::string("нет главного окна")));

    d.add_window("main");
    d.set_monitors({monitor("DELL", 0, 0, 1, 1), monitor(std::nullopt, 1, 0, 1, 1), monitor("", 2, 0, 1, 1),
                    monitor("DELL", 3, 0, 1, 1)});
    EXPECT_EQ(dashboard_monitors(d), (std::vector<std::string>{"DELL", "", "DELL"}));

    ASSERT_TRUE(dashboard_open(d, {}, 0ms));
    d.fail("close");
    EXPECT_EQ(dashboard_close(d), std::unexpected(std::string("close не вышло")));
    d.recover("close");
    EXPECT_TRUE(dashboard_close(d));
    EXPECT_FALSE(d.has_window("dashboard"));
}

// ---- fetch bridge

namespace {

struct FetchFixture {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard env{"KORVANE_STATE_DIR", (dir / "state").string()};
    kv::testing::FakeHttpServer server;

    FetchFixture() {
        server.set_handler([](const kv::testing::RecordedRequest& r) -> kv::testing::FakeResponse {
            if (r.path == "/cp1251") return {200, {{"Content-Type", "text/plain; charset=\"windows-1251\""}}, "\xcf\xf0\xe8\xe2\xe5\xf2"};
            if (r.path == "/bad") return {200, {{"Content-Type", "application/json"}}, "a\xff" "b"};
            if (r.path == "/unknown") return {200, {{"Content-Type", "text/plain; charset=no-such"}}, "ok\xc3"};
            if (r.path == "/missing") return {404, {}, R"({"error":"нет"})"};
            std::string echo = r.method + " " + r.body;
            if (auto h = r.header("X-Key")) echo += " " + *h;
            return {200, {}, echo};
        });
    }
};

}  // namespace

TEST(DashboardFetch, CarriesMethodHeadersAndBodyAndAnswersAnyStatus) {
    FetchFixture f;
    auto r = dashboard_fetch({f.server.url("/echo"), std::nullopt, {}, std::nullopt});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->to_json().dump(), R"({"status":200,"body":"GET "})");

    r = dashboard_fetch({f.server.url("/echo"), "post", {{"X-Key", "ключ"}, {"Content-Type", "text/plain"}}, "тело"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "POST тело ключ");
    EXPECT_EQ(f.server.requests().back().header("content-type"), "text/plain");

    // Any token is a method, not only the common ones.
    r = dashboard_fetch({f.server.url("/echo"), "purge", {}, std::nullopt});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "PURGE ");

    r = dashboard_fetch({f.server.url("/missing"), std::nullopt, {}, std::nullopt});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, R"({"error":"нет"})");
}

TEST(DashboardFetch, DecodesTheBodyByItsCharset) {
    FetchFixture f;
    const std::pair<std::string, std::string> cases[] = {
        {"/cp1251", "Привет"},
        {"/bad", "a\uFFFDb"},
        {"/unknown", "ok\uFFFD"},
    };
    for (const auto& [path, body] : cases) {
        SCOPED_TRACE(path);
        auto r = dashboard_fetch({f.server.url(path), std::nullopt, {}, std::nullopt});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->body, body);
    }
}

TEST(DashboardFetch, RefusedRequestsSendNothing) {
    FetchFixture f;
    const std::string url = f.server.url("/echo");
    struct Case {
        FetchRequest request;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{url, "", {}, std::nullopt}, "непонятный способ запроса"},
        {{url, "GET X", {}, std::nullopt}, "непонятный способ запроса"},
        {{url, "GET\r\nX-Evil: 1", {}, std::nullopt}, "непонятный способ запроса"},
        {{url, "получить", {}, std::nullopt}, "непонятный способ запроса"},
        {{"file:///etc/hostname", std::nullopt, {}, std::nullopt}, "разрешены только адреса http и https"},
        {{url, std::nullopt, {{"X-Key", "a\r\nX-Evil: 1"}}, std::nullopt},
         "заголовок «X-Key» не отправлен: в имени или значении перевод строки или нулевой символ"},
        {{url, std::nullopt, {{"X-Evil: 1\r\nX-Key", "a"}}, std::nullopt},
         "заголовок «X-Evil: 1\\r\\nX-Key» не отправлен: в имени или значении перевод строки или нулевой символ"},
        {{url, std::nullopt, {{"", "a"}}, std::nullopt},
         "заголовок «» не отправлен: такого имени заголовка в HTTP не бывает"},
        {{url, std::nullopt, {{"X Key", "a"}}, std::nullopt},
         "заголовок «X Key» не отправлен: такого имени заголовка в HTTP не бывает"},
        {{url, std::nullopt, {{":", "a"}}, std::nullopt},
         "заголовок «:» не отправлен: такого имени заголовка в HTTP не бывает"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(dashboard_fetch(c.request), std::unexpected(c.error));
    }
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(DashboardFetch, ANoConnectionIsTheTransportsText) {
    FetchFixture f;
    std::string url;
    {
        kv::testing::FakeHttpServer gone;
        url = gone.url("/x");
    }
    auto r = dashboard_fetch({url, std::nullopt, {}, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("не удалось соединиться")) << r.error();
}

// A page cannot make the application hold a huge answer: it is cut short as it arrives, and the process stays
// small.
TEST(DashboardFetch, AHugeAnswerIsRefusedWithTheLimitAndKeptSmall) {
    FetchFixture f;
    kv::testing::FloodHttpServer flood(kv::testing::Flood{.body_bytes = 400ull << 20});
    auto r = dashboard_fetch({flood.url("/big"), std::nullopt, {}, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ответ сервера больше 8 МБ — приём прерван");
    ASSERT_TRUE(flood.wait_for_answers(1));
    EXPECT_LT(flood.sent(), 32ull << 20);
    rusage usage{};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 150 * 1024);  // kilobytes
}

// With room to ask, a body takes it before its bytes are held: small steps for a small body, larger ones as it
// grows, never past the limit; room refused ends the transfer there, with nothing more taken in.
TEST(DashboardFetch, ABodyAsksItsRoomBeforeItsBytesAreHeld) {
    FetchFixture f;
    struct Row {
        const char* name;
        std::size_t allowed;  // the most room granted
    };
    for (const Row& row : {Row{"room for all of it", panels::kFetchBodyLimit}, Row{"room for a megabyte", 1u << 20}}) {
        SCOPED_TRACE(row.name);
        kv::testing::FloodHttpServer flood(
            kv::testing::Flood{.body_bytes = panels::kFetchBodyLimit, .declare_length = true});
        std::vector<std::size_t> asks;
        auto r = dashboard_fetch({flood.url("/big"), std::nullopt, {}, std::nullopt}, [&](std::size_t bytes) {
            asks.push_back(bytes);
            return bytes <= row.allowed;
        });
        ASSERT_FALSE(asks.empty());
        EXPECT_LE(asks.front(), 64u << 10);
        EXPECT_TRUE(std::ranges::is_sorted(asks));
        EXPECT_LE(asks.back(), panels::kFetchBodyLimit);
        EXPECT_LT(asks.size(), 40u);
        if (row.allowed == panels::kFetchBodyLimit) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->body.size(), panels::kFetchBodyLimit);
            EXPECT_EQ(asks.back(), panels::kFetchBodyLimit);
        } else {
            EXPECT_FALSE(r);
            EXPECT_GT(asks.back(), row.allowed);
            EXPECT_LE(asks.back(), row.allowed + (1u << 20));
        }
    }
}
