#pragma once
// What the link runtime's tests share beside the fixed keys of brain/test_keys.h: the settings behind a lock,
// saved on every change as the shell saves them; a test brain that knows the node; a node's link runtime in a
// state folder of its own, and the one way its channel is brought online.
#include <mutex>

#include <gtest/gtest.h>

#include "brain/test_brain.h"
#include "brain/test_keys.h"
#include "link/channel.h"
#include "link/key.h"
#include "linkrt/runtime.h"
#include "platform/fake/credentials_fake.h"
#include "settings/state.h"
#include "testing/testing.h"

namespace kv::linkrt::testing {

class Host final : public LinkHost {
public:
    explicit Host(Config c) : c_(std::move(c)) {}
    Config config() override {
        std::lock_guard l(m_);
        return c_;
    }
    std::expected<bool, std::string> update_config(const std::function<bool(Config&)>& change) override {
        std::lock_guard l(m_);
        if (!change(c_)) return false;
        if (auto r = save_config(c_, config_path()); !r) return std::unexpected(r.error().message());
        ++saves;
        return true;
    }
    int saves = 0;

private:
    std::mutex m_;
    Config c_;
};

// The brain with its fixed key on loopback, trusting the node's fixed key; empty (and the test failed) when it
// did not start.
inline std::unique_ptr<kv::testing::TestBrain> start_brain(kv::testing::TestBrainOptions o = {}) {
    o.seed = kv::testing::seed_of(2);
    o.trust.push_back(kv::testing::kNodeKey.public_key());
    auto b = kv::testing::TestBrain::start(std::move(o));
    EXPECT_TRUE(b) << b.error();
    return b ? std::move(*b) : nullptr;
}

// Runs the channel's connection loop to the brain on loopback; true once the channel is online.
[[nodiscard]] inline bool connect_channel(std::shared_ptr<link::LinkChannel> channel, std::uint16_t port,
                                          TaskHandle& loop) {
    std::vector<link::Route> routes{link::Route::make("127.0.0.1", port, link::RouteKind::Manual)};
    loop = spawn(link::run_connection(std::move(routes), channel, nullptr), "link");
    return kv::testing::eventually([&] { return channel->status().kind == link::LinkStatus::Kind::Online; });
}

// Settings that route the link to a brain on loopback, on `port` when given.
inline Config routed(std::optional<std::uint16_t> port = std::nullopt) {
    Config c = Config::defaults();
    c.brain_manual = "127.0.0.1";
    if (port) c.link_port = *port;
    return c;
}

// A node's link runtime with its own state folder and credential store; discovery finds `found`, error lines are
// kept.
struct Node {
    kv::Runtime rt{kv::RuntimeOptions{.workers = 2}};
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    platform::fake::ScopedFakeCredentials store;
    std::shared_ptr<Host> host;
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<FoundBrain> found;  // under `m` once the link runs
    int browses = 0;
    std::shared_ptr<LinkRuntime> link;

    explicit Node(Config c = Config::defaults(), std::optional<link::LinkChannelTimings> timings = std::nullopt) {
        host = std::make_shared<Host>(std::move(c));
        LinkOptions o;
        if (timings) o.timings = *timings;
        o.error_line = [this](const std::string& line) {
            std::lock_guard l(m);
            lines.push_back(line);
        };
        o.discover = [this](Duration) -> DiscoverResult {
            std::lock_guard l(m);
            ++browses;
            return found;
        };
        link = std::make_shared<LinkRuntime>(host, std::move(o));
    }
    ~Node() { link.reset(); }

    std::filesystem::path state_dir() const { return dir / "state"; }
    void write_key() {
        kv::testing::spit(state_dir() / "link.key", link::link_key_hex(kv::testing::kNodeKey.seed()) + "\n");
    }
    void trust_brain(const link::Bytes32& key, std::string name = "Studio Mac") {
        link::Trust t;
        t.devices.push_back({std::move(name), key, link::DeviceRole::Brain, 1700000000});
        ASSERT_TRUE(link::save_trust(t));
    }
    // Paired with the brain of start_brain, the node's key in place, the link started: true once it is online.
    [[nodiscard]] bool bring_online() {
        trust_brain(kv::testing::kBrainKey.public_key());
        write_key();
        block_on(link->start());
        return kv::testing::eventually([&] { return online(); });
    }
    void set_found(std::vector<FoundBrain> f) {
        std::lock_guard l(m);
        found = std::move(f);
    }
    int browse_count() {
        std::lock_guard l(m);
        return browses;
    }
    std::vector<std::string> err_lines() {
        std::lock_guard l(m);
        return lines;
    }
    std::shared_ptr<link::LinkChannel> channel() { return block_on(link->channel()); }
    std::optional<std::string> status() { return block_on(link->status_text()); }
    bool online() { return block_on(link->online_channel()) != nullptr; }
};

}  // namespace kv::linkrt::testing
