#include "shell/panel_commands.h"

#include <thread>

#include <gtest/gtest.h>

#include "fakes.h"
#include "platform/fake/credentials_fake.h"
#include "served.h"
#include "panels/dashboards.h"
#include "panels/window.h"
#include "shell/command_table.h"
#include "testing/fake_http.h"
#include "testing/flood_http.h"
#include "bridge/raw_socket.h"
#include "bridge/resident.h"
#include "bridge/permissions.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

// The whole command table behind a real bridge, with keys kept in secrets.env of the served state folder.
struct PanelsServed {
    platform::fake::ScopedFakeCredentials store;
    AppState app{Config::defaults()};
    fakes::Served served{command_table(), cmd::Context{&app, nullptr, nullptr, nullptr}};
    std::unique_ptr<bridge::Client> client = served.connect();

    PanelsServed() { store->set_default({platform::fake::Behaviour::missing}); }
    std::filesystem::path state() const { return served.dir / "state"; }
    std::string call(std::string_view cmd, const json::Json& args = json::Json::object()) {
        auto a = client->call(cmd, args.dump(), 30s);
        if (!a) return "transport:" + a.error();
        return a->ok ? a->value : "error:" + a->error;
    }
};

}  // namespace

TEST(PanelCommands, PanelsListFetchesEverySourceWithItsKeyAndAnswersTheViews) {
    PanelsServed s;
    EXPECT_EQ(s.call("panels_list"), "[]");

    kv::testing::FakeHttpServer source;
    source.set_handler([](const kv::testing::RecordedRequest& r) -> kv::testing::FakeResponse {
        if (r.path == "/down") return {503, {}, ""};
        return {200, {}, R"({"rows":[{"d":"пн","v":"1,5"},{"d":"вт","v":2}]})"};
    });
    kv::testing::spit(s.state() / "secrets.env", "PANEL_PANEL_1=  ключ-1 \n");
    kv::testing::spit(s.state() / "panels.json", fmt::format(R"([
  {{"id": "panel-1", "name": "Выручка", "url": "{0}", "auth_header": "X-Api-Key", "secret_name": "PANEL_PANEL_1",
    "prompt": "выручка", "spec": {{"shape": "bars", "title": "По дням", "items": "rows", "label": "d", "value": "v",
    "unit": "₽"}}, "span": 6}},
  {{"id": "panel-2", "name": "Черновик", "url": "{1}", "prompt": "x"}},
  {{"id": "panel-3", "name": "Лежит", "url": "{1}", "prompt": "y", "spec": {{"shape": "number", "title": "T",
    "value": "v"}}}}
])",
                                                             source.url("/stats"), source.url("/down")));
    EXPECT_EQ(s.call("panels_list"),
              R"([{"panel":{"id":"panel-1","name":"Выручка","url":")" + source.url("/stats") +
                  R"(","auth_header":"X-Api-Key","secret_name":"PANEL_PANEL_1","prompt":"выручка","spec":{"shape":"bars",)"
                  R"("title":"По дням","items":"rows","label":"d","value":"v","unit":"₽","points":[]},"every_min":15,)"
                  R"("span":6},"series":{"title":"По дням","shape":"bars","labels":["пн","вт"],"values":[1.5,2.0],)"
                  R"("unit":"₽"},"error":null},)"
                  R"({"panel":{"id":"panel-2","name":"Черновик","url":")" + source.url("/down") +
                  R"(","auth_header":null,"secret_name":null,"prompt":"x","spec":null,"every_min":15,"span":3},)"
                  R"("series":null,"error":"правило разбора ещё не составлено"},)"
                  R"({"panel":{"id":"panel-3","name":"Лежит","url":")" + source.url("/down") +
                  R"(","auth_header":null,"secret_name":null,"prompt":"y","spec":{"shape":"number","title":"T",)"
                  R"("items":"","label":"","value":"v","unit":"","points":[]},"every_min":15,"span":3},)"
                  R"("series":null,"error":"источник ответил 503"}])");
    auto reqs = source.requests();
    ASSERT_EQ(reqs.size(), 2u);  // the panel without a rule is not fetched
    EXPECT_EQ(reqs[0].path, "/stats");
    EXPECT_EQ(reqs[0].header("x-api-key"), "ключ-1");
    bool lower_case = false;
    for (const auto& [name, value] : reqs[0].headers) lower_case |= name == "x-api-key";
    EXPECT_TRUE(lower_case);
    EXPECT_FALSE(reqs[0].header("user-agent"));
    EXPECT_EQ(reqs[1].path, "/down");
    EXPECT_FALSE(reqs[1].header("x-api-key"));
}

TEST(PanelCommands, WithNoBrainPairedPanelsAndPagesAnswerFromThisMachine) {
    platform::fake::ScopedFakeCredentials store;
    fakes::FakeApp app;  // its link has no channel
    AppHandle handle = app.handle();
    fakes::Served served(command_table(), cmd::Context{app.state.get(), app.link.get(), app.jobs.get(), &handle});
    auto client = served.connect();
    auto call = [&](std::string_view cmd, const json::Json& args = json::Json::object()) {
        auto a = client->call(cmd, args.dump(), 30s);
        if (!a) return "transport:" + a.error();
        return a->ok ? a->value : "error:" + a->error;
    };
    kv::testing::FakeHttpServer source;
    source.set_default({200, {}, R"({"total":{"sum":"1234,5"}})"});
    app.backend->standing = BackendReply{R"(Правило: {"shape":"number","title":"Итого","items":"total","value":"sum","unit":"₽"})",
                                         {}, std::nullopt, 1};
    const std::string added = call("panel_add", {{"name", "Итог"}, {"url", source.url("/t")}, {"prompt", "итог"},
                                                  {"authHeader", "Authorization"}, {"authValue", " Bearer k "}});
    auto views = json::Json::parse(added, nullptr, false);
    ASSERT_TRUE(views.is_array()) << added;
    ASSERT_EQ(views.size(), 1u);
    const std::string id = views[0]["panel"]["id"].get<std::string>();
    EXPECT_TRUE(id.starts_with("panel-"));
    EXPECT_EQ(views[0]["series"].dump(), R"({"title":"Итого","shape":"number","labels":[""],"values":[1234.5],"unit":"₽"})");
    const std::string secret = "PANEL_" + std::string("PANEL_") + id.substr(6);
    EXPECT_EQ(views[0]["panel"]["secret_name"], secret);
    EXPECT_EQ(store->entries().at(secret), "Bearer k");
    EXPECT_EQ(kv::testing::slurp(served.dir / "state" / "panels.json").find("Bearer"), std::string::npos);
    EXPECT_EQ(added.find("Bearer"), std::string::npos);
    EXPECT_EQ(source.requests().back().header("authorization"), "Bearer k");
    ASSERT_EQ(app.link->asks.size(), 1u);  // asked, answered nothing at once, so the local brain wrote the rule
    EXPECT_EQ(app.backend->calls().size(), 1u);

    kv::testing::spit(served.dir / "state" / "дашборды" / "отчёт.html", "<p>отчёт</p>");
    kv::testing::spit(served.dir / "state" / "витрина.json", R"({"pages":["отчёт"],"at":5})");
    const std::string pages = call("dashboards_list");
    EXPECT_TRUE(pages.starts_with(R"([{"name":"отчёт","changed":)")) << pages;
    EXPECT_TRUE(pages.ends_with(R"(,"bytes":17}])")) << pages;
    EXPECT_EQ(call("dashboard_html", {{"name", "отчёт"}}), R"("<p>отчёт</p>")");
    EXPECT_EQ(call("dashboard_showcase"), R"({"pages":["отчёт"],"at":5})");
    EXPECT_EQ(call("dashboard_forget", {{"name", "отчёт"}}), "[]");
    EXPECT_EQ(call("dashboard_html", {{"name", "/"}}).rfind("error:страница не читается: ", 0), 0u);
    EXPECT_EQ(call("panel_remove", {{"id", id}}), "[]");
    EXPECT_FALSE(store->entries().contains(secret));
}

TEST(PanelCommands, DashboardWindowAndFetchThroughTheBridge) {
    platform::fake::ScopedFakeCredentials store;
    fakes::FakeApp app;
    app.desktop->set_monitors({MonitorInfo{"DELL", 1920, 0, 2560, 1440, 1.0}, MonitorInfo{std::nullopt, 0, 0, 1920, 1080, 1.0}});
    AppHandle handle = app.handle();
    fakes::Served served(command_table(), cmd::Context{app.state.get(), app.link.get(), app.jobs.get(), &handle});
    auto client = served.connect();
    auto call = [&](std::string_view cmd, const json::Json& args = json::Json::object()) {
        auto a = client->call(cmd, args.dump(), 30s);
        if (!a) return "transport:" + a.error();
        return a->ok ? a->value : "error:" + a->error;
    };
    EXPECT_EQ(call("dashboard_monitors"), R"(["DELL"])");
    EXPECT_EQ(call("dashboard_open", {{"monitor", "DELL"}, {"page", nullptr}, {"pages", {"а", "b,c"}}}),
              R"("дашборд на мониторе «DELL»")");
    EXPECT_TRUE(app.desktop->has_window("dashboard"));
    EXPECT_EQ(app.desktop->spec("dashboard")->url, "index.html?dashboard=1&pages=%D0%B0,b%2Cc");
    EXPECT_EQ(call("dashboard_close"), "null");
    EXPECT_FALSE(app.desktop->has_window("dashboard"));
    EXPECT_EQ(call("dashboard_close"), "null");

    kv::testing::FakeHttpServer server;
    server.set_default({201, {}, "готово"});
    EXPECT_EQ(call("dashboard_fetch", {{"url", server.url("/x")}, {"method", "put"}, {"headers", {{"X-A", "1"}}},
                                       {"body", "b"}}),
              R"({"status":201,"body":"готово"})");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "PUT");
    EXPECT_EQ(server.requests()[0].header("x-a"), "1");
    EXPECT_EQ(server.requests()[0].body, "b");
    EXPECT_EQ(call("dashboard_fetch", {{"url", server.url("/x")}, {"method", "G T"}}), "error:непонятный способ запроса");
    EXPECT_EQ(server.requests().size(), 1u);
}

// A page's fetches have a bound of their own: a few run at once and a few dozen wait for a turn, the rest are
// refused at once, so a page of hundreds of fetches at a server that never answers leaves the blocking pool to
// the rest of the program, whose commands are answered at once. At a server that answers 8 MiB of control
// characters (six bytes each in the answer) each answer is built only once the bridge's one reserve has room for
// it, so the process holds a few of them at a time whatever the page asks.
TEST(PanelCommands, APageOfManyFetchesLeavesTheProgramItsThreadsAndItsMemory) {
    using namespace kv::bridge::testing;
    constexpr int kFetches = 256;
    const std::size_t kept = kFetchesRunning + kFetchesWaiting;
    const std::size_t refused = kFetches - kept;
    for (bool silent : {true, false}) {
        SCOPED_TRACE(silent ? "a server that never answers" : "8 MiB of control characters");
        auto quiet = std::make_unique<kv::testing::FakeHttpServer>();
        quiet->set_default({.hang = true});
        kv::testing::FloodHttpServer flood({.body_bytes = panels::kFetchBodyLimit, .declare_length = true});
        const std::string url = silent ? quiet->url("/x") : flood.url("/x");
        AppState app{Config::defaults()};
        fakes::Served served(command_table(), cmd::Context{&app, nullptr, nullptr, nullptr},
                             [](bridge::Options& o) { o.largest_answer = largest_answer; });
        auto& server = *served.server;
        ASSERT_TRUE(restart_peak()) << "the kernel keeps the high-water mark of memory";
        const std::size_t before = resident_bytes();

        RawSocket page;
        ASSERT_TRUE(page.open(server.port(), server.token(), "main"));
        std::string asked;
        for (int i = 0; i < kFetches; ++i)
            asked += client_frame(fmt::format(R"({{"id":{},"cmd":"dashboard_fetch","args":{{"url":"{}"}}}})", i, url));
        ASSERT_TRUE(page.send_all(asked));
        auto other = served.connect();
        ASSERT_TRUE(other);
        const auto t0 = std::chrono::steady_clock::now();
        auto config = other->call("get_config", "{}", 10s);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(config && config->ok) << (config ? config->error : config.error());
        EXPECT_LT(took, 2s);
        if (silent) {
            ASSERT_TRUE(quiet->wait_for_requests(kFetchesRunning));
            EXPECT_EQ(quiet->requests().size(), kFetchesRunning);
        }

        // The page reads what comes: the refusals at once, then the answers one by one (bodies of \u0000
        // escapes, no brace in them).
        const std::string refusal = json::Json(std::string(kFetchesRefused)).dump();
        std::size_t refusals = 0, answers = 0;
        const std::string answer = R"("ok":true,"value":{"status":200,"body":")";
        // Counts a piece once: where it ends past what was looked at before.
        auto count = [](const std::string& text, std::size_t seen, const std::string& piece) {
            std::size_t n = 0;
            for (auto at = text.find(piece, seen >= piece.size() ? seen - piece.size() + 1 : 0); at != std::string::npos;
                 at = text.find(piece, at + 1))
                ++n;
            return n;
        };
        std::string tail = std::move(page.wire);
        std::size_t seen = 0;
        const std::size_t wanted_answers = silent ? 0 : 6;
        while (refusals < refused || answers < wanted_answers) {
            refusals += count(tail, seen, refusal);
            answers += count(tail, seen, answer);
            const std::size_t keep = refusal.size();
            if (tail.size() > keep) tail.erase(0, tail.size() - keep);
            seen = tail.size();
            if (refusals >= refused && answers >= wanted_answers) break;
            std::string more = page.read_some(1 << 16);
            ASSERT_FALSE(more.empty()) << refusals << " refusals and " << answers << " answers came";
            tail += more;
        }
        EXPECT_EQ(refusals, refused);
        EXPECT_LT(peak_bytes() - before, 200 * kMiB) << "from " << before / kMiB << " MB";
        EXPECT_EQ(other->call("get_config", "{}", 10s).value_or(bridge::CallAnswer{}).ok, true);

        // Once the page and the silent server go, every fetch ends and nothing of them is held.
        page.close();
        quiet.reset();
        ASSERT_TRUE(served.dispatcher->close(60s));
        // A bound on a lost state, not a measure.
        bool settled = false;
        for (auto end = std::chrono::steady_clock::now() + 60s; !settled && std::chrono::steady_clock::now() < end;) {
            auto st = server.stats();
            settled = server.connections() == 1 && st.large_bytes == 0 && st.large_waiting == 0;
            if (!settled) std::this_thread::sleep_for(2ms);
        }
        EXPECT_TRUE(settled) << server.stats().large_bytes << " bytes of the reserve still taken";
    }
}

namespace {

// Reads `count` messages off a page socket whatever their size and however the bridge splits them into frames,
// keeping the first bytes of each.
std::vector<std::string> drain_messages(kv::bridge::testing::RawSocket& s, std::size_t count) {
    std::vector<std::string> heads;
    std::size_t whole = 0;
    std::string& wire = s.wire;
    std::uint64_t skip = 0;  // of the current frame's payload, what is still to come
    bool last = false;       // the current frame ends its message
    while (whole < count) {
        if (skip > 0) {
            const std::uint64_t n = std::min<std::uint64_t>(skip, wire.size());
            wire.erase(0, static_cast<std::size_t>(n));
            skip -= n;
            if (skip == 0 && last) ++whole;
            if (!wire.empty() || skip == 0) continue;
        } else if (wire.size() >= 2) {
            const std::size_t len = static_cast<unsigned char>(wire[1]) & 0x7f;
            const std::size_t head = len == 127 ? 10 : len == 126 ? 4 : 2;
            if (wire.size() >= head) {
                std::uint64_t size = len;
                if (len >= 126) {
                    size = 0;
                    for (std::size_t i = 2; i < head; ++i) size = (size << 8) | static_cast<unsigned char>(wire[i]);
                }
                const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(size, 64));
                if (wire.size() >= head + kept) {
                    const bool first = (wire[0] & 0x0f) != 0;
                    last = (wire[0] & 0x80) != 0;
                    if (first) heads.push_back(wire.substr(head, kept));
                    wire.erase(0, head);
                    skip = size;
                    if (skip == 0 && last) ++whole;
                    continue;
                }
            }
        }
        std::string more = s.read_some(1 << 20);
        if (more.empty()) break;
        wire += more;
    }
    return heads;
}

}  // namespace

// Sixteen sockets of one token, each asking four fetches of 8 MiB bodies at once: the token's turns and the
// bridge's reserve bound what the process holds, not each socket. So for bridge.json's token and for the
// dashboard window's; every fetch is answered whole.
TEST(PanelCommands, SixteenSocketsOfOneTokenFetchingLargeBodiesStayWithinOneBound) {
    using namespace kv::bridge::testing;
    constexpr std::size_t kSockets = 16, kEach = 4;
    kv::testing::FakeHttpServer large;
    large.set_default({200, {}, std::string(panels::kFetchBodyLimit, 'x')});
    AppState app{Config::defaults()};
    for (bool dashboard : {false, true}) {
        SCOPED_TRACE(dashboard ? "the dashboard window's token" : "bridge.json's token");
        fakes::Served served(command_table(), cmd::Context{&app, nullptr, nullptr, nullptr},
                             [](bridge::Options& o) { o.largest_answer = largest_answer; });
        auto& server = *served.server;
        const std::string token = dashboard ? server.window_tokens()("dashboard") : server.token();
        ASSERT_TRUE(restart_peak()) << "the kernel keeps the high-water mark of memory";
        const std::size_t before = resident_bytes();

        std::vector<std::unique_ptr<RawSocket>> pages;
        for (std::size_t p = 0; p < kSockets; ++p) {
            pages.push_back(std::make_unique<RawSocket>());
            ASSERT_TRUE(pages.back()->open(server.port(), token, dashboard ? "dashboard" : "main", 1 << 20));
            std::string asked;
            for (std::size_t i = 0; i < kEach; ++i)
                asked += client_frame(fmt::format(R"({{"id":{},"cmd":"dashboard_fetch","args":{{"url":"{}"}}}})",
                                                  i + 1, large.url("/big")));
            ASSERT_TRUE(pages.back()->send_all(asked));
        }
        std::vector<std::vector<std::string>> heard(kSockets);
        std::vector<std::thread> readers;
        for (std::size_t p = 0; p < kSockets; ++p)
            readers.emplace_back([&, p] { heard[p] = drain_messages(*pages[p], kEach); });
        for (std::thread& t : readers) t.join();
        for (std::size_t p = 0; p < kSockets; ++p) {
            ASSERT_EQ(heard[p].size(), kEach) << "socket " << p;
            for (const std::string& head : heard[p])
                EXPECT_TRUE(head.find(R"("ok":true,"value":{"status":200,"body":"xxx)") != std::string::npos) << head;
        }
        EXPECT_LT(peak_bytes() - before, 400 * kMiB) << "from " << before / kMiB << " MB";
    }
}

// The dashboard window's own set names commands of the table: a name that went would lock the window out of it.
TEST(PanelCommands, TheDashboardWindowsCommandsAreCommandsOfTheTable) {
    for (std::string_view name : bridge::kDashboardCommands) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::ranges::any_of(command_specs(), [&](const CommandSpec& s) { return s.name == name; }));
    }
}

// A token's fetches are bounded over every socket it opens, and each token has its own bound. While one socket of
// a token holds every running turn at a server that never answers, a fetch of a second socket of that token waits
// for a turn, and a third socket's past the waiting ones is refused at once; a socket of another token is answered
// meanwhile. Once the first socket goes its fetches end at once, without the server's time limit, and the waiting
// fetch of the second runs. So for bridge.json's token and for the dashboard window's. And a quit ends a fetch still
// in flight at once.
TEST(PanelCommands, ATokensFetchesAreBoundedOverItsSocketsAndEndWhenItsPageGoesOrTheProgramQuits) {
    using namespace kv::bridge::testing;
    AppState app{Config::defaults()};
    auto fetch = [](std::size_t id, const std::string& url) {
        return client_frame(fmt::format(R"({{"id":{},"cmd":"dashboard_fetch","args":{{"url":"{}"}}}})", id, url));
    };
    for (bool dashboard : {false, true}) {
        SCOPED_TRACE(dashboard ? "the dashboard window's token" : "bridge.json's token");
        kv::testing::FakeHttpServer quiet, answering;
        quiet.set_default({.hang = true});
        answering.set_default({200, {}, "да"});
        fakes::Served served(command_table(), cmd::Context{&app, nullptr, nullptr, nullptr},
                             [](bridge::Options& o) { o.largest_answer = largest_answer; });
        auto& server = *served.server;
        const std::string own = dashboard ? server.window_tokens()("dashboard") : server.token();
        const std::string other = dashboard ? server.token() : server.window_tokens()("dashboard");
        const std::string label = dashboard ? "dashboard" : "main";

        RawSocket holder, second, third;
        ASSERT_TRUE(holder.open(server.port(), own, label));
        std::string asked;
        for (std::size_t i = 0; i < kFetchesRunning; ++i) asked += fetch(i + 1, quiet.url("/x"));
        ASSERT_TRUE(holder.send_all(asked));
        ASSERT_TRUE(quiet.wait_for_requests(kFetchesRunning));
        ASSERT_TRUE(second.open(server.port(), own, label));
        ASSERT_TRUE(second.send_all(fetch(1, answering.url("/second"))));
        ASSERT_TRUE(third.open(server.port(), own, label));
        asked.clear();
        for (std::size_t i = 0; i < kFetchesWaiting; ++i) asked += fetch(i + 1, quiet.url("/x"));
        ASSERT_TRUE(third.send_all(asked));
        // The waiting turns are the token's: the second's fetch holds one, so the third's last is refused.
        EXPECT_EQ(third.next_text(), fmt::format(R"({{"id":{},"ok":false,"error":{}}})", kFetchesWaiting,
                                                 json::Json(std::string(kFetchesRefused)).dump()));

        bridge::ClientOptions o;
        o.port = server.port();
        o.token = other;
        o.label = "main";
        auto another = bridge::Client::connect(o);
        ASSERT_TRUE(another) << another.error();
        auto a = (*another)->call("dashboard_fetch", json::Json{{"url", answering.url("/other")}}.dump(), 10s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->ok ? a->value : "error:" + a->error, R"({"status":200,"body":"да"})");
        ASSERT_EQ(answering.requests().size(), 1u);  // the second socket's fetch still waits for a turn
        EXPECT_EQ(answering.requests()[0].path, "/other");
        EXPECT_EQ(quiet.requests().size(), kFetchesRunning);

        holder.close();
        EXPECT_EQ(second.next_text(), R"({"id":1,"ok":true,"value":{"status":200,"body":"да"}})");
        third.close();
        // A bound on a lost state, far below the fetch's own minute.
        EXPECT_TRUE(served.dispatcher->close(10s)) << "the closed pages' fetches still run";
        // Of the third's, only those that took a turn before it went were sent.
        EXPECT_LE(quiet.requests().size(), 2 * kFetchesRunning);
    }
    {
        kv::testing::FakeHttpServer quiet;
        quiet.set_default({.hang = true});
        fakes::Served served(command_table(), cmd::Context{&app, nullptr, nullptr, nullptr});
        auto page = served.connect();
        ASSERT_TRUE(page);
        ASSERT_TRUE(page->send(json::Json{{"id", 1}, {"cmd", "dashboard_fetch"}, {"args", {{"url", quiet.url("/z")}}}}.dump()));
        ASSERT_TRUE(quiet.wait_for_requests(1));
        served.server->stop();
        EXPECT_TRUE(served.dispatcher->close(10s)) << "a quit waits for a silent server";
    }
}

// A page's answer takes the bridge's reserve at its size: a page of control characters, six times its bytes once
// escaped, comes whole and the reserve is free again after it; a page past the bound is refused without being
// read into memory.
TEST(PanelCommands, APageComesWholeAtItsSizeAndOnePastTheBoundIsRefused) {
    using namespace kv::bridge::testing;
    fakes::FakeApp app;  // its link has no channel: the pages are this machine's
    AppHandle handle = app.handle();
    fakes::Served served(command_table(), cmd::Context{app.state.get(), app.link.get(), app.jobs.get(), &handle},
                         [](bridge::Options& o) { o.largest_answer = largest_answer; });
    const auto pages = served.dir / "state" / "дашборды";
    kv::testing::spit(pages / "управляющие.html", std::string(1 << 20, '\x01'));
    kv::testing::spit(pages / "большая.html", "");
    ASSERT_EQ(::truncate((pages / "большая.html").c_str(), 40 << 20), 0);
    auto client = served.connect();
    ASSERT_TRUE(client);

    auto page = client->call("dashboard_html", R"({"name":"управляющие"})", 30s);
    ASSERT_TRUE(page && page->ok) << (page ? page->error : page.error());
    EXPECT_EQ(page->value.size(), 6u * (1 << 20) + 2);
    EXPECT_TRUE(page->value.starts_with(R"("\u0001\u0001)"));
    // A page that does not read its answer holds the reserve at the answer's size, till it goes.
    {
        RawSocket stalled;
        ASSERT_TRUE(stalled.open(served.server->port(), served.server->token(), "main"));
        ASSERT_TRUE(stalled.send_all(client_frame(R"({"id":1,"cmd":"dashboard_html","args":{"name":"управляющие"}})")));
        bool held = false;
        for (auto end = std::chrono::steady_clock::now() + 10s; !held && std::chrono::steady_clock::now() < end;) {
            held = served.server->stats().large_bytes >= 6u * (1 << 20);
            if (!held) std::this_thread::sleep_for(2ms);
        }
        EXPECT_TRUE(held) << served.server->stats().large_bytes;
        EXPECT_LT(served.server->stats().large_bytes, 7u * (1 << 20));
    }

    ASSERT_TRUE(restart_peak()) << "the kernel keeps the high-water mark of memory";
    const std::size_t before = resident_bytes();
    auto large = client->call("dashboard_html", R"({"name":"большая"})", 30s);
    ASSERT_TRUE(large);
    EXPECT_EQ(large->ok ? large->value : large->error, panels::kPageTooLarge);
    EXPECT_LT(peak_bytes() - before, 8 * kMiB);
    bool freed = false;
    for (auto end = std::chrono::steady_clock::now() + 10s; !freed && std::chrono::steady_clock::now() < end;) {
        freed = served.server->stats().large_bytes == 0;
        if (!freed) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(freed) << served.server->stats().large_bytes;
}
