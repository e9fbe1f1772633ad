#include "linkrt/pairing.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"

#include "brain/test_brain.h"
#include "link/key.h"
#include "link/queue.h"
#include "platform/fake/credentials_fake.h"
#include "settings/state.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::linkrt;
using kv::linkrt::testing::Host;
using kv::testing::seed_of;
using kv::link::Bytes32;
using kv::testing::eventually;
using kv::testing::TempDir;
using namespace std::chrono_literals;

namespace {

using kv::testing::kNodeKey;

struct Node {
    kv::Runtime rt{kv::RuntimeOptions{.workers = 2}};
    TempDir dir;
    kv::testing::EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    platform::fake::ScopedFakeCredentials store;
    std::shared_ptr<Host> host;
    std::shared_ptr<LinkRuntime> link;

    explicit Node(std::uint16_t link_port) {
        Config c = Config::defaults();
        c.mode = Mode::node;
        c.link_port = link_port;
        host = std::make_shared<Host>(c);
        LinkOptions o;
        o.discover = [](Duration) -> DiscoverResult { return std::vector<FoundBrain>{}; };
        o.error_line = [](const std::string&) {};
        link = std::make_shared<LinkRuntime>(host, std::move(o));
        kv::testing::spit(dir / "state" / "link.key", link::link_key_hex(kNodeKey.seed()));
        EXPECT_TRUE(save_config(c, config_path()));
    }
    std::expected<json::Json, std::string> join(std::string host_text, std::string code, PairingLimits l = {}) {
        return block_on(linkrt::join(*link, std::move(host_text), std::move(code), l));
    }
    std::string trust_file() { return kv::testing::slurp(dir / "state" / "trusted.json"); }
    std::string config_file() { return kv::testing::slurp(dir / "state" / "korvane.json"); }
};

std::unique_ptr<kv::testing::TestBrain> brain(std::uint8_t seed, std::set<std::string> modes = {},
                                              std::string name = "Studio Mac") {
    kv::testing::TestBrainOptions o;
    o.seed = seed_of(seed);
    o.name = std::move(name);
    o.code = "123456";
    o.modes = std::move(modes);
    auto b = kv::testing::TestBrain::start(std::move(o));
    EXPECT_TRUE(b) << b.error();
    return b ? std::move(*b) : nullptr;
}

std::size_t count(const kv::testing::TestBrain& b, const std::string& ev) {
    std::size_t n = 0;
    for (const auto& e : b.events()) n += e["ev"] == ev;
    return n;
}

}  // namespace

TEST(Pairing, PairsTrustsRemembersTheHostAndRaisesTheLink) {
    auto b = brain(2);
    ASSERT_TRUE(b);
    Node n(b->link_port());
    auto view = n.join(" \t127.0.0.1\n", "123-456");
    ASSERT_TRUE(view) << view.error();
    const std::string fp = link::fingerprint(link::signing_key_from_seed(seed_of(2)).public_key());
    EXPECT_EQ((*view)["name"], "Studio Mac");
    EXPECT_EQ((*view)["fingerprint"], fp);
    EXPECT_EQ((*view)["role"], "brain");
    auto trust = link::load_trust();
    ASSERT_TRUE(trust);
    ASSERT_EQ(trust->devices.size(), 1u);
    EXPECT_EQ(trust->devices[0].key, link::signing_key_from_seed(seed_of(2)).public_key());
    EXPECT_EQ(trust->devices[0].paired_at, (*view)["paired_at"].get<std::uint64_t>());
    EXPECT_EQ(n.host->config().brain_lan, std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(read_json_file<Config>(config_path())->brain_lan, std::optional<std::string>("127.0.0.1"));
    EXPECT_TRUE(b->trusts(kNodeKey.public_key()));
    ASSERT_TRUE(eventually([&] { return block_on(n.link->online_channel()) != nullptr; }));
    auto first = block_on(n.link->channel());

    // Paired again (the brain shows a new code under a new name): the entry keeps its place, the channel runs on.
    auto again = brain(2, {}, "Studio Mac Pro");
    ASSERT_TRUE(again);
    (void)n.host->update_config([&](Config& c) {
        c.link_port = again->link_port();
        return true;
    });
    auto refreshed = n.join("127.0.0.1", "123456");
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ((*refreshed)["name"], "Studio Mac Pro");
    trust = link::load_trust();
    ASSERT_EQ(trust->devices.size(), 1u);
    EXPECT_EQ(trust->devices[0].name, "Studio Mac Pro");
    EXPECT_EQ(block_on(n.link->channel()), first);
}

TEST(Pairing, FailuresLeaveTrustAndSettingsAsTheyWere) {
    auto ok = brain(2);
    ASSERT_TRUE(ok);
    struct Row {
        std::set<std::string> modes;
        std::string host, code, error;
    };
    const Row rows[] = {
        {{}, "  ", "123456", "не указан адрес мака"},
        {{}, "127.0.0.1", "12345", ""},  // the BadFormat text, checked below
        {{}, "127.0.0.1", "654321", "код не подошёл"},
        {{"pair-close"}, "127.0.0.1", "123456", "сопряжение оборвалось на полуслове"},
        {{"pair-bad-point"}, "127.0.0.1", "123456", "сообщение сопряжения испорчено"},
        {{"pair-role-node"}, "127.0.0.1", "123456", ""},  // WrongRole ending in Node
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code + " " + (r.modes.empty() ? "" : *r.modes.begin()));
        auto b = brain(3, r.modes);
        ASSERT_TRUE(b);
        Node n(b->link_port());
        const std::string config_before = n.config_file();
        auto result = n.join(r.host, r.code);
        ASSERT_FALSE(result);
        if (!r.error.empty()) {
            EXPECT_EQ(result.error(), r.error);
        }
        EXPECT_EQ(n.trust_file(), "");
        EXPECT_EQ(n.config_file(), config_before);
        EXPECT_EQ(block_on(n.link->channel()), nullptr);
        if (r.code == "654321") {
            // The node's confirmation never went out.
            ASSERT_TRUE(eventually([&] { return count(*b, "wrong-code") == 1; }));
            std::size_t pair_msgs = 0;
            for (const auto& e : b->events()) pair_msgs += e["ev"] == "recv" && e["path"] == "/pair";
            EXPECT_EQ(pair_msgs, 1u);
        }
        if (r.code == "12345") {
            EXPECT_NE(result.error().find("12345"), std::string::npos) << result.error();
        }
        if (r.modes.count("pair-role-node")) {
            EXPECT_TRUE(result.error().ends_with("Node")) << result.error();
        }
    }
    Node wide(65535);
    EXPECT_EQ(wide.join("127.0.0.1", "123456"), std::unexpected(std::string("порт сопряжения вне диапазона: 65535")));
    // Nobody listens where the brain should: the socket's refusal reads Russian.
    Node nobody(kv::testing::free_port() - 1);
    EXPECT_EQ(nobody.join("127.0.0.1", "123456"), std::unexpected(std::string("соединение отклонено")));
}

TEST(Pairing, ASecondBrainIsRefusedAfterTheExchangeAndTheSameOneRefreshed) {
    auto first = brain(2);
    ASSERT_TRUE(first);
    Node n(first->link_port());
    ASSERT_TRUE(n.join("127.0.0.1", "123456"));
    const std::string trusted = n.trust_file();

    auto other = brain(4, {}, "Другой");
    ASSERT_TRUE(other);
    (void)n.host->update_config([&](Config& c) {
        c.link_port = other->link_port();
        return true;
    });
    const std::string config_before = n.config_file();
    auto refused = n.join("127.0.0.1", "123456");
    ASSERT_FALSE(refused);
    const std::string fp = link::fingerprint(link::signing_key_from_seed(seed_of(2)).public_key());
    EXPECT_EQ(refused.error(), fmt::format("мозг уже сопряжён: Studio Mac ({}). Отзовите его, если меняете машину", fp));
    EXPECT_EQ(n.trust_file(), trusted);
    EXPECT_EQ(n.config_file(), config_before);
}

TEST(Pairing, ASilentBrainIsGivenUpWithinTheLimit) {
    // A listener that never answers: the upgrade waits in its backlog.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    Node n(static_cast<std::uint16_t>(ntohs(a.sin_port) - 1));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = n.join("127.0.0.1", "123456", PairingLimits{200ms, 200ms});
    EXPECT_EQ(r, std::unexpected(std::string("мозг не ответил при сопряжении")));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    // The settings were free all along.
    EXPECT_EQ(n.host->config().link_port, static_cast<std::uint16_t>(ntohs(a.sin_port) - 1));
    close(fd);
}

TEST(Pairing, ABrokenQueueFolderFailsTheJoinAfterTrustAndSettingsAreSaved) {
    auto b = brain(2);
    ASSERT_TRUE(b);
    Node n(b->link_port());
    // A regular file where the outbox folder goes: the link cannot be raised.
    kv::testing::spit(n.dir / "state" / "queue", "not a folder");
    const std::string queue_error = link::Queue::open(n.dir / "state" / "queue").error().message();
    ASSERT_FALSE(queue_error.empty());

    auto r = n.join("127.0.0.1", "123456");
    EXPECT_EQ(r, std::unexpected(queue_error));
    // The exchange went through, and what it gave is kept for the next start.
    EXPECT_TRUE(b->trusts(kNodeKey.public_key()));
    auto trust = link::load_trust();
    ASSERT_TRUE(trust);
    ASSERT_EQ(trust->devices.size(), 1u);
    EXPECT_EQ(trust->devices[0].key, link::signing_key_from_seed(seed_of(2)).public_key());
    EXPECT_EQ(trust->devices[0].name, "Studio Mac");
    EXPECT_EQ(read_json_file<Config>(config_path())->brain_lan, std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(n.host->config().brain_lan, std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(block_on(n.link->channel()), nullptr);
    EXPECT_EQ(kv::testing::slurp(n.dir / "state" / "queue"), "not a folder");
}

TEST(Pairing, AMessageTrickledByteByByteEndsWithinTheLimits) {
    // The whole message would take 50 s; first the limit of one message, then that of the whole exchange is
    // far below that.
    for (const PairingLimits& limits : {PairingLimits{5s, 500ms, 60s}, PairingLimits{5s, 60s, 1s}}) {
        auto b = brain(2, {"pair-slow-text"});
        ASSERT_TRUE(b);
        Node n(b->link_port());
        auto r = n.join("127.0.0.1", "123456", limits);
        EXPECT_EQ(r, std::unexpected(std::string(kPairSilent)));
        EXPECT_FALSE(std::filesystem::exists(n.dir / "state" / "trusted.json"));
    }
}

TEST(Pairing, AHostileBrainIsCutOffAtOnceAndCostsLittleMemory) {
    auto peak_kib = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_maxrss;
    };
    struct Row {
        const char* mode;
        std::string_view error;
    };
    // One byte every 50 ms as binary messages, which no pairing message is; 16 MiB of zeros as one text, each
    // zero a value of the parsed tree.
    const Row rows[] = {{"pair-trickle", kPairBinary}, {"pair-huge", kPairTooLong}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        auto b = brain(2, {row.mode});
        ASSERT_TRUE(b);
        Node n(b->link_port());
        const std::string before = n.config_file();
        const long peak = peak_kib();
        auto r = n.join("127.0.0.1", "123456", PairingLimits{5s, 20s, 60s});
        EXPECT_EQ(r, std::unexpected(std::string(row.error)));
        EXPECT_LT(peak_kib() - peak, 200 * 1024) << "KiB";
        EXPECT_FALSE(std::filesystem::exists(n.dir / "state" / "trusted.json"));
        EXPECT_EQ(n.config_file(), before);
    }
}

TEST(Pairing, TheAddressFieldTakesAPortAsTheMailboxFieldDoes) {
    struct Row {
        const char* typed;
        std::expected<BrainAddress, std::string> want;
    };
    const std::string bad_port = "порт после двоеточия — число от 1 до 65535, например 192.168.1.20:19200";
    const Row rows[] = {
        {" 192.168.1.20 ", BrainAddress{"192.168.1.20", std::nullopt}},
        {"studio.local:19200", BrainAddress{"studio.local", 19200}},
        {"[fe80::1]:5000", BrainAddress{"fe80::1", 5000}},
        {"[fe80::1]", BrainAddress{"fe80::1", std::nullopt}},
        {"fe80::1", BrainAddress{"fe80::1", std::nullopt}},
        {"host:0", std::unexpected(bad_port)},
        {"host:65536", std::unexpected(bad_port)},
        {"host:", std::unexpected(bad_port)},
        {"host:1x", std::unexpected(bad_port)},
        {":19200", std::unexpected(std::string("не указан адрес мака"))},
        {"[fe80::1", std::unexpected(std::string("адрес IPv6 пишется в квадратных скобках: [fe80::1]:19200"))},
        {"[fe80::1]x", std::unexpected(std::string("после адреса в скобках может стоять только :порт"))},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.typed);
        EXPECT_EQ(parse_brain_address(r.typed), r.want);
    }
}

// The port typed after the host is the brain's link port: pairing goes to the next one, and the link port is
// kept with the address, so the link comes up on it.
TEST(Pairing, AHostWithItsPortPairsThereAndKeepsThePort) {
    auto b = brain(2);
    ASSERT_TRUE(b);
    Node n(19200);
    auto view = n.join(fmt::format("127.0.0.1:{}", b->link_port()), "123456");
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(n.host->config().brain_lan, std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(n.host->config().link_port, b->link_port());
    EXPECT_EQ(read_json_file<Config>(config_path())->link_port, b->link_port());
    ASSERT_TRUE(eventually([&] { return block_on(n.link->online_channel()) != nullptr; }));
}
