#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "bridge/info.h"
#include "bridge_fixture.h"

using namespace kv;
using namespace kv::bridge;
using namespace kv::bridge::testing;
using namespace std::chrono_literals;

TEST(BridgeServer, WritesItsPortAndTokenPrivatelyAndRemovesThemOnStop) {
    BridgeFixture f;
    auto file = info_path(f.dir / "state");
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto info = read_info(f.dir / "state");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->port, f.port());
    EXPECT_EQ(info->token, f.server->token());
    EXPECT_EQ(info->token.size(), 64u);
    EXPECT_EQ(f.server->page_address(), fmt::format("http://127.0.0.1:{}/index.html#token={}", f.port(), info->token));

    BridgeFixture other;
    EXPECT_NE(other.server->token(), f.server->token());

    f.server->stop();
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(BridgeServer, RefusesSocketsWithoutTheTokenOrFromAnotherSite) {
    BridgeFixture f;
    struct Case {
        std::string name;
        std::function<void(ClientOptions&)> change;
        std::string refusal;  // empty: accepted
    };
    std::string port = std::to_string(f.port());
    std::vector<Case> cases = {
        {"no token", [](ClientOptions& o) { o.token.reset(); }, "сервер отказал: 403"},
        {"wrong token", [](ClientOptions& o) { o.token = std::string(64, 'a'); }, "сервер отказал: 403"},
        {"token cut short", [](ClientOptions& o) { o.token->pop_back(); }, "сервер отказал: 403"},
        {"foreign origin", [](ClientOptions& o) { o.origin = "http://evil.example"; }, "сервер отказал: 403"},
        {"origin on another port", [](ClientOptions& o) { o.origin = "http://127.0.0.1:1"; }, "сервер отказал: 403"},
        {"foreign host", [](ClientOptions& o) { o.host = "evil.example:" + std::to_string(o.port); }, "сервер отказал: 403"},
        {"own origin", [port](ClientOptions& o) { o.origin = "http://127.0.0.1:" + port; }, ""},
        {"localhost origin and host", [port](ClientOptions& o) {
             o.origin = "http://localhost:" + port;
             o.host = "localhost:" + port;
         }, ""},
        {"no origin (a local tool)", [](ClientOptions&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOptions o = f.options();
        c.change(o);
        auto client = Client::connect(o);
        if (c.refusal.empty()) {
            ASSERT_TRUE(client) << client.error();
            EXPECT_EQ(answer_of(**client, "get_config"), "ok:\"get_config\"");
        } else {
            ASSERT_FALSE(client);
            EXPECT_TRUE(client.error().starts_with(c.refusal)) << client.error();
        }
    }
}

TEST(BridgeServer, PlainRequestsWithAForeignHostAreRefused) {
    BridgeFixture f;
    auto evil = http_get(f.port(), "/index.html", "evil.example");
    ASSERT_TRUE(evil) << evil.error();
    EXPECT_EQ(evil->status, 403u);
    auto own = http_get(f.port(), "/index.html");
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->status, 200u);
}

TEST(BridgeServer, EventsReachEveryConnectedWindowInOrder) {
    BridgeFixture f;
    auto main = f.connect("main");
    auto dash = f.connect("dashboard");
    ASSERT_TRUE(main && dash);
    f.server->emit(kEvent, json::Json{{"type", "status"}, {"id", "whisper"}});
    emit_brain_delta(*f.server, "кусок");
    for (Client* c : {main.get(), dash.get()}) {
        auto first = c->receive(5s);
        auto second = c->receive(5s);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(*first, R"({"event":"korvane://event","payload":{"type":"status","id":"whisper"}})");
        EXPECT_EQ(*second, R"({"event":"korvane://brain-delta","payload":"кусок"})");
    }
    EXPECT_EQ(f.server->connections(), 2u);
}

TEST(BridgeServer, AStalledPageNeitherBlocksEmitsNorOtherWindows) {
    BridgeFixture f({}, 8);
    auto stalled = f.connect("main");  // never reads
    auto live = f.connect("dashboard");
    ASSERT_TRUE(stalled && live);
    std::string big(64 * 1024, 'x');
    auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) f.server->emit(kEvent, big);  // ~128 MB if nothing were dropped
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    // The live window still gets answers promptly, whatever it missed of the flood.
    for (int i = 0; i < 20; ++i) {
        auto text = live->receive(5s);
        ASSERT_TRUE(text);
    }
    (void)live->take_events();
    EXPECT_EQ(answer_of(*live, "get_config"), "ok:\"get_config\"");
}

TEST(BridgeServer, CarriesCallsWithTheirIdsAndLabels) {
    std::mutex m;
    std::vector<std::string> seen;
    BridgeFixture f([&](Call c) {
        {
            std::lock_guard g(m);
            seen.push_back(c.label + " " + c.cmd + " " + json::to_json(c.args).dump());
        }
        if (c.cmd == "fails") c.respond(std::unexpected(std::string("не вышло: «причина»")));
        else c.respond(std::string("{\"a\":[1,2]}"));
    });
    auto c = f.connect("dashboard");
    ASSERT_TRUE(c);
    EXPECT_EQ(answer_of(*c, "anything", R"({"x":1})"), R"(ok:{"a":[1,2]})");
    EXPECT_EQ(answer_of(*c, "fails"), "error:не вышло: «причина»");

    // The wire form, with the page's own id echoed back.
    ASSERT_TRUE(c->send(R"({"id":"abc","cmd":"fails"})"));
    EXPECT_EQ(*c->receive(5s), R"({"id":"abc","ok":false,"error":"не вышло: «причина»"})");
    ASSERT_TRUE(c->send(R"({"id":7,"cmd":"x","args":{}})"));
    EXPECT_EQ(*c->receive(5s), R"({"id":7,"ok":true,"value":{"a":[1,2]}})");
    // Not a call at all: answered, never passed on.
    ASSERT_TRUE(c->send("[1,2"));
    EXPECT_EQ(*c->receive(5s), R"({"id":null,"ok":false,"error":"неверный запрос: ожидался объект {id, cmd, args}"})");
    ASSERT_TRUE(c->send(R"({"id":9,"args":{}})"));
    EXPECT_EQ(*c->receive(5s), R"({"id":9,"ok":false,"error":"неверный запрос: нет имени команды"})");

    std::lock_guard g(m);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], R"(dashboard anything {"x":1})");
    EXPECT_EQ(seen[1], "dashboard fails {}");
}

TEST(BridgeServer, AMessageNestedTooDeeplyIsAnsweredAndTheBridgeLives) {
    BridgeFixture f;
    auto c = f.connect();
    ASSERT_TRUE(c);
    constexpr std::size_t kLevels = 100'000;
    for (std::string_view where : {"args", "cmd"}) {
        std::string text = fmt::format(R"({{"id":1,"{}":)", where) + std::string(kLevels, '[') +
                           std::string(kLevels, ']') + "}";
        ASSERT_TRUE(c->send(text));
        EXPECT_EQ(*c->receive(5s), R"({"id":null,"ok":false,"error":"неверный запрос: ожидался объект {id, cmd, args}"})");
    }
    EXPECT_EQ(answer_of(*c, "still_here"), R"(ok:"still_here")");
}
