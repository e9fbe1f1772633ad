// Discovery and rediscovery on a private network of two namespaces (tests/peers/with-mdns): this program runs in
// B; brains are announced in B (in this process) and in A (a korvane-test-brain started there).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../fixture.h"

#include "brain/test_brain.h"
#include "link/key.h"
#include "linkrt/runtime.h"
#include "platform/fake/credentials_fake.h"
#include "settings/state.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::linkrt;
using kv::linkrt::testing::Host;
using kv::testing::seed_of;
using kv::link::Bytes32;
using namespace std::chrono_literals;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool on_private_network() { return !env("KV_MDNS_NS_A").empty(); }

using kv::testing::kNodeKey;
constexpr std::uint16_t kLinkPort = 19200;

// korvane-test-brain in namespace A, on A's bus; stopped when the handle goes.
class BrainInA {
public:
    BrainInA(std::string name, std::optional<std::string> code) {
        int out[2];
        if (pipe(out) != 0) return;
        std::vector<std::string> args = {"ip", "netns", "exec", env("KV_MDNS_NS_A"), "env",
                                         "DBUS_SYSTEM_BUS_ADDRESS=" + env("KV_MDNS_BUS_A"),
                                         (kv::testing::bin_dir() / "korvane-test-brain").string(),
                                         "--listen", env("KV_MDNS_ADDR_A"), "--link-port", std::to_string(kLinkPort),
                                         "--name", name, "--seed", link::encode_hex(seed_of(2)),
                                         "--trust", link::encode_hex(kNodeKey.public_key()), "--announce"};
        if (code) {
            args.push_back("--code");
            args.push_back(*code);
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[64] = {};
        ready_ = f && std::fgets(line, sizeof line, f) && std::string(line) == "ready\n";
        if (f) std::fclose(f);
    }
    ~BrainInA() { stop(); }
    bool ready() const { return ready_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::unique_ptr<kv::testing::TestBrain> brain_in_b(std::string name, std::optional<std::string> code) {
    kv::testing::TestBrainOptions o;
    o.listen = env("KV_MDNS_ADDR_B");
    o.link_port = kLinkPort;
    o.name = std::move(name);
    o.seed = seed_of(2);
    o.trust.push_back(kNodeKey.public_key());
    o.code = std::move(code);
    o.announce = true;
    auto b = kv::testing::TestBrain::start(std::move(o));
    EXPECT_TRUE(b) << b.error();
    return b ? std::move(*b) : nullptr;
}

// Browses one second at a time, as the pairing screen does, until the wanted number of brains is listed.
std::vector<FoundBrain> browse_until(std::size_t wanted) {
    std::vector<FoundBrain> last;
    for (int i = 0; i < 15; ++i) {
        auto found = discover_brains(1s);
        EXPECT_TRUE(found) << found.error();
        if (found) last = *found;
        if (last.size() >= wanted) break;
    }
    return last;
}

}  // namespace

TEST(Mdns, NothingAnnouncedGivesAnEmptyListAfterTheBudget) {
    if (!on_private_network()) GTEST_SKIP() << "runs under tests/peers/with-mdns";
    const auto t0 = std::chrono::steady_clock::now();
    auto found = discover_brains(1s);
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->empty());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(Mdns, BrainsOnBothAddressesAreListedWithTheAnnouncedCode) {
    if (!on_private_network()) GTEST_SKIP() << "runs under tests/peers/with-mdns";
    BrainInA a("Mac A", std::nullopt);
    ASSERT_TRUE(a.ready());
    auto b = brain_in_b("Mac B", "123456");
    ASSERT_TRUE(b);
    auto found = browse_until(2);
    ASSERT_EQ(found.size(), 2u) << to_json(found).dump();
    std::sort(found.begin(), found.end(), [](const FoundBrain& x, const FoundBrain& y) { return x.host < y.host; });
    EXPECT_EQ(found[0], (FoundBrain{"Mac A", env("KV_MDNS_ADDR_A"), kLinkPort, std::nullopt}));
    EXPECT_EQ(found[1], (FoundBrain{"Mac B", env("KV_MDNS_ADDR_B"), kLinkPort, "123456"}));
}

TEST(Mdns, APairedBrainThatMovesIsFoundAgainAndTheLinkComesBack) {
    if (!on_private_network()) GTEST_SKIP() << "runs under tests/peers/with-mdns";
    kv::Runtime rt{kv::RuntimeOptions{.workers = 2}};
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    platform::fake::ScopedFakeCredentials store;
    kv::testing::spit(dir / "state" / "link.key", link::link_key_hex(kNodeKey.seed()));
    link::Trust t;
    t.devices.push_back({"Mac", link::signing_key_from_seed(seed_of(2)).public_key(), link::DeviceRole::Brain, 1});
    ASSERT_TRUE(link::save_trust(t));
    Config c = Config::defaults();
    c.mode = Mode::node;
    c.link_port = kLinkPort;
    c.brain_lan = env("KV_MDNS_ADDR_A");
    auto host = std::make_shared<Host>(c);
    ASSERT_TRUE(save_config(c, config_path()));
    auto link = std::make_shared<LinkRuntime>(host);

    auto a = std::make_unique<BrainInA>("Mac", std::nullopt);
    ASSERT_TRUE(a->ready());
    block_on(link->start());
    auto online_on = [&](const std::string& address) {
        return kv::testing::eventually([&] {
            auto ch = block_on(link->online_channel());
            return ch && ch->status().online.route.host == address;
        }, 60s);
    };
    ASSERT_TRUE(online_on(env("KV_MDNS_ADDR_A")));

    a.reset();
    auto b = brain_in_b("Mac", std::nullopt);
    ASSERT_TRUE(b);
    ASSERT_TRUE(online_on(env("KV_MDNS_ADDR_B"))) << block_on(link->status_text()).value_or("no channel");
    EXPECT_EQ(host->config().brain_lan, env("KV_MDNS_ADDR_B"));
    EXPECT_EQ(read_json_file<Config>(config_path())->brain_lan, env("KV_MDNS_ADDR_B"));
    link.reset();
}
