#include "link/connection.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "brain/test_brain.h"
#include "brain/test_keys.h"
#include "settings/config.h"
#include "testing/testing.h"

using namespace kv::link;
using kv::testing::eventually;
using kv::testing::TestBrain;
using kv::testing::kBrainKey;
using kv::testing::kNodeKey;
using kv::testing::seed_of;
using kv::testing::TestBrainOptions;
using namespace std::chrono_literals;

namespace {

LinkIdentity node_identity(const Bytes32& pinned = kBrainKey.public_key()) {
    return LinkIdentity{Device{"NODE-1", kNodeKey.public_key(), DeviceRole::Node}, kNodeKey, pinned};
}

std::unique_ptr<TestBrain> start_brain(std::set<std::string> modes = {}, bool trust_node = true) {
    TestBrainOptions o;
    o.seed = seed_of(2);
    o.modes = std::move(modes);
    if (trust_node) o.trust.push_back(kNodeKey.public_key());
    auto b = TestBrain::start(std::move(o));
    EXPECT_TRUE(b) << b.error();
    return b ? std::move(*b) : nullptr;
}

Route local(std::uint16_t port, const std::string& host = "127.0.0.1") { return Route::make(host, port, RouteKind::Manual); }

LinkResult connect_once(const Route& route, const LinkIdentity& id, kv::Duration limit = 20s) {
    return kv::block_on([](Route r, LinkIdentity i, kv::Duration l) -> kv::Task<LinkResult> {
        auto conn = co_await make_connection();
        co_return co_await connect_brain_within(conn, r, i, l);
    }(route, id, limit));
}

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(BrainRoutes, FromTheSettings) {
    kv::Config c;
    c.link_port = 19300;
    EXPECT_TRUE(brain_routes(c).empty());
    c.brain_lan = " \t";
    c.brain_manual = "";
    EXPECT_TRUE(brain_routes(c).empty());
    c.brain_tailnet = " mac.tail\n";
    c.brain_manual = "10.0.0.5";
    c.brain_lan = "\u00a0studio.local ";
    auto routes = brain_routes(c);
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(routes[0], Route::make("studio.local", 19300, RouteKind::Lan));
    EXPECT_EQ(routes[1], Route::make("10.0.0.5", 19300, RouteKind::Manual));
    EXPECT_EQ(routes[2], Route::make("mac.tail", 19300, RouteKind::Tailnet));
    EXPECT_EQ(Route::make("fe80::1", 19200, RouteKind::Lan).address(), "fe80::1:19200");
}

TEST(BrainRoutes, PickingARoute) {
    const Route lan = Route::make("lan", 1, RouteKind::Lan), manual = Route::make("manual", 1, RouteKind::Manual),
                tail1 = Route::make("t1", 1, RouteKind::Tailnet), tail2 = Route::make("t2", 1, RouteKind::Tailnet),
                tail3 = Route::make("t3", 1, RouteKind::Tailnet);
    struct Case {
        const char* what;
        std::vector<Route> routes;
        std::map<std::string, std::chrono::nanoseconds> reachable;
        std::optional<ChosenRoute> want;
        std::vector<std::string> probed;
    };
    const Case cases[] = {
        {"nothing configured", {}, {}, std::nullopt, {}},
        {"direct routes win at once", {lan, manual, tail1}, {{"lan", 9ms}, {"manual", 1ms}, {"t1", 1ns}},
         ChosenRoute{lan, 9000}, {"lan"}},
        {"a later direct route drops the tailnet", {tail1, manual}, {{"t1", 1us}, {"manual", 5ms}},
         ChosenRoute{manual, 5000}, {"t1", "manual"}},
        {"tailnet when nothing direct answers", {lan, manual, tail1}, {{"t1", 2500ns}}, ChosenRoute{tail1, 2},
         {"lan", "manual", "t1"}},
        {"the fastest tailnet, the earlier on a tie", {tail1, tail2, tail3}, {{"t1", 3us}, {"t2", 2us}, {"t3", 2us}},
         ChosenRoute{tail2, 2}, {"t1", "t2", "t3"}},
        {"nothing reachable", {lan, tail1}, {}, std::nullopt, {"lan", "t1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> probed;
        auto chosen = pick_route(c.routes, [&](const Route& r) -> std::optional<std::chrono::nanoseconds> {
            probed.push_back(r.host);
            auto it = c.reachable.find(r.host);
            if (it == c.reachable.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(chosen, c.want);
        EXPECT_EQ(probed, c.probed);
    }
}

TEST(BrainRoutes, ProbingOverLoopback) {
    auto brain = start_brain();
    ASSERT_TRUE(brain);
    EXPECT_TRUE(local(brain->link_port()).probe().has_value());
    EXPECT_FALSE(local(closed_port()).probe().has_value());
    EXPECT_FALSE(Route::make("no-such-host.invalid", 1, RouteKind::Lan).probe().has_value());
    auto chosen = pick_route({Route::make("127.0.0.1", closed_port(), RouteKind::Lan), local(brain->link_port())});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->route.port, brain->link_port());
}

TEST(BrainRoutes, Labels) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {1500, "прямое по указанному адресу, 1.5 мс"}, {9999, "прямое по указанному адресу, 10.0 мс"},
        {10000, "прямое по указанному адресу, 10 мс"}, {123456, "прямое по указанному адресу, 123 мс"},
        {0, "прямое по указанному адресу, 0.0 мс"},
    };
    for (auto [us, text] : cases) EXPECT_EQ(route_label(ChosenRoute{local(1), us}), text);
    EXPECT_EQ(route_label(ChosenRoute{Route::make("h", 1, RouteKind::Lan), 1500}), "прямое по локальной сети, 1.5 мс");
    EXPECT_EQ(route_label(ChosenRoute{Route::make("h", 1, RouteKind::Tailnet), 1500}), "через tailnet, 1.5 мс");
}

TEST(BrainConnection, ACertificateThatDoesNotParseIsNoEd25519One) {
    const std::vector<std::uint8_t> junk{0x30, 0x03, 0x01, 0x02, 0x03};
    EXPECT_EQ(check_pinned_certificate(junk, kBrainKey.public_key()), "сертификат не на ключе ed25519");
    EXPECT_EQ(check_pinned_certificate({}, kBrainKey.public_key()), "сертификат не на ключе ed25519");
}

TEST(BrainConnection, EachBrainBehaviourGivesItsText) {
    struct Case {
        std::set<std::string> modes;
        std::string want;  // empty: connects
        bool trusted = true;
        Bytes32 pinned = kBrainKey.public_key();
    };
    const Case cases[] = {
        {{}, ""},
        {{"noise-first"}, ""},
        {{"expired-cert"}, ""},
        {{"ecdsa-cert"}, "сертификат не на ключе ed25519"},
        {{}, "на том конце не тот мак, с которым мы сопряжены", true, kNodeKey.public_key()},
        {{"welcome-first"}, "на том конце не мозг Korvane"},
        {{"close-after-auth"}, "мозг не принял устройство"},
        {{}, "мозг не принял устройство", false},
        {{"bad-welcome-signature"}, "это не тот мак, с которым мы сопряжены"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want + (c.modes.empty() ? "" : " / " + *c.modes.begin()));
        auto brain = start_brain(c.modes, c.trusted);
        ASSERT_TRUE(brain);
        auto result = connect_once(local(brain->link_port()), node_identity(c.pinned));
        if (c.want.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.want);
        }
    }
}

TEST(BrainConnection, TheBrainSeesOneUpgradeAndTheSignedAuth) {
    auto brain = start_brain();
    ASSERT_TRUE(brain);
    ASSERT_TRUE(connect_once(local(brain->link_port()), node_identity()));
    ASSERT_TRUE(eventually([&] { return brain->events().size() >= 2; }, 10s));
    auto ev = brain->events();
    EXPECT_EQ(ev[0], (nlohmann::json{{"ev", "conn"}, {"path", "/link"}, {"port", brain->link_port()}}));
    EXPECT_EQ(ev[1]["ev"], "recv");
    EXPECT_EQ(ev[1]["msg"]["frame"], "auth");
    EXPECT_EQ(ev[1]["msg"]["device"]["name"], "NODE-1");
    EXPECT_EQ(ev[1]["msg"]["device"]["key"], encode_hex(kNodeKey.public_key()));
}

TEST(BrainConnection, OverIpv6) {
    TestBrainOptions o;
    o.listen = "::1";
    o.seed = seed_of(2);
    o.trust.push_back(kNodeKey.public_key());
    auto brain = TestBrain::start(std::move(o));
    if (!brain) GTEST_SKIP() << "no IPv6 loopback: " << brain.error();
    auto result = connect_once(local((*brain)->link_port(), "::1"), node_identity());
    EXPECT_TRUE(result) << result.error();
}

TEST(BrainConnection, FailuresBeforeTls) {
    auto refused = connect_once(local(closed_port()), node_identity());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "соединение отклонено");
    auto unknown = connect_once(Route::make("no-such-host.invalid", 1, RouteKind::Lan), node_identity());
    EXPECT_FALSE(unknown);
}

TEST(BrainConnection, AStalledBrainEndsTheAttemptWhenTheCallerClosesIt) {
    auto brain = start_brain({"stall"});
    ASSERT_TRUE(brain);
    // The limit closes the socket under the wait for the challenge.
    auto timed = connect_once(local(brain->link_port()), node_identity(), 300ms);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), "мозг принял соединение и молчит");

    // A caller's own close ends the attempt at once, whatever stage it is in.
    auto closed = kv::block_on([](std::uint16_t port, TestBrain* b) -> kv::Task<LinkResult> {
        auto conn = co_await make_connection();
        auto* c = &conn;
        std::thread closer([c, b] {
            eventually([&] { return !b->events().empty(); }, 10s);
            c->close();
        });
        auto r = co_await connect_brain(conn, local(port), node_identity());
        closer.join();
        co_return r;
    }(brain->link_port(), brain.get()));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "соединение закрыто");
}

TEST(Pairing, OverLoopbackWithTheTestBrain) {
    TestBrainOptions o;
    o.seed = seed_of(2);
    o.name = "Studio Mac";
    o.code = "123456";
    auto started = TestBrain::start(std::move(o));
    ASSERT_TRUE(started) << started.error();
    auto& brain = *started;
    const Device me{"NODE-1", kNodeKey.public_key(), DeviceRole::Node};

    EXPECT_EQ(connect_once(local(brain->link_port()), node_identity()).error(), "мозг не принял устройство");
    auto wrong = kv::testing::pair_as_node("127.0.0.1", brain->pair_port(), me, "654321");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "код не подошёл");

    auto paired = kv::testing::pair_as_node("127.0.0.1", brain->pair_port(), me, "123-456");
    ASSERT_TRUE(paired) << paired.error();
    EXPECT_EQ(*paired, (Device{"Studio Mac", kBrainKey.public_key(), DeviceRole::Brain}));
    ASSERT_TRUE(eventually([&] { return brain->trusts(kNodeKey.public_key()); }, 10s));
    auto result = connect_once(local(brain->link_port()), node_identity(paired->key));
    EXPECT_TRUE(result) << result.error();
}

TEST(Pairing, TheTestBrainsPairingModes) {
    const Device me{"NODE-1", kNodeKey.public_key(), DeviceRole::Node};
    const std::pair<const char*, std::string> cases[] = {
        {"pair-noise-first", ""},
        {"pair-close", "сопряжение оборвалось на полуслове"},
        {"pair-confirm-first", "missing field `spake`"},
        {"pair-role-node", "мозг в системе один: это устройство представилось как Node"},
        {"pair-bad-point", "сообщение сопряжения испорчено"},
    };
    for (const auto& [mode, want] : cases) {
        SCOPED_TRACE(mode);
        TestBrainOptions o;
        o.seed = seed_of(2);
        o.code = "123456";
        o.modes = {mode};
        auto brain = TestBrain::start(std::move(o));
        ASSERT_TRUE(brain);
        auto r = kv::testing::pair_as_node("127.0.0.1", (*brain)->pair_port(), me, "123456");
        if (want.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(want), std::string::npos) << r.error();
        }
    }
}

TEST(Pairing, TheTestBrainAllowsFiveWrongCodes) {
    TestBrainOptions o;
    o.seed = seed_of(2);
    o.code = "123456";
    auto brain = TestBrain::start(std::move(o));
    ASSERT_TRUE(brain);
    const Device me{"NODE-1", kNodeKey.public_key(), DeviceRole::Node};
    for (int i = 0; i < 5; ++i) {
        auto r = kv::testing::pair_as_node("127.0.0.1", (*brain)->pair_port(), me, "000000");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "код не подошёл");
    }
    // The brain counts a wrong code once the node has gone; then the code is used up.
    ASSERT_TRUE(eventually([&] {
        auto ev = (*brain)->events();
        return std::count_if(ev.begin(), ev.end(), [](const auto& e) { return e["ev"] == "wrong-code"; }) == 5;
    }, 10s));
    EXPECT_EQ(kv::testing::pair_as_node("127.0.0.1", (*brain)->pair_port(), me, "123456").error(),
              "сопряжение оборвалось на полуслове");
}

TEST(Linkctl, KeyAndConnect) {
    kv::testing::TempDir state;
    auto run = [&](std::vector<std::string> args) {
        kv::process::Command cmd((kv::testing::bin_dir() / "korvane-linkctl").string());
        cmd.args = std::move(args);
        cmd.set_env("KORVANE_STATE_DIR", state.path().string());
        // No credential store: the key lands in secrets.env of the state folder.
        cmd.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        auto out = kv::process::run(std::move(cmd), 30s);
        EXPECT_TRUE(out) << out.error().message();
        return out ? *out : kv::process::Output{};
    };
    auto first = run({"key"});
    ASSERT_TRUE(first.status.success()) << first.err;
    ASSERT_EQ(first.out.size(), 65u);
    EXPECT_EQ(run({"key"}).out, first.out);
    auto node_key = *decode_hex_exact<32>(first.out.substr(0, 64));

    TestBrainOptions o;
    o.seed = seed_of(2);
    o.trust.push_back(node_key);
    auto brain = TestBrain::start(std::move(o));
    ASSERT_TRUE(brain);
    auto address = fmt::format("127.0.0.1:{}", (*brain)->link_port());
    auto ok = run({"--brain", address, "--brain-key", encode_hex(kBrainKey.public_key()), "connect"});
    EXPECT_EQ(ok.out, "ok\n");
    EXPECT_TRUE(ok.status.success()) << ok.err;
    auto refused = run({"--brain", address, "--brain-key", encode_hex(kNodeKey.public_key()), "connect"});
    EXPECT_EQ(refused.out, "на том конце не тот мак, с которым мы сопряжены\n");
    EXPECT_EQ(refused.status.code, 1);
}
