#include "linkrt/runtime.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"

#include "brain/test_brain.h"
#include "link/key.h"
#include "link/queue.h"
#include "platform/fake/credentials_fake.h"
#include "settings/state.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::linkrt;
using kv::linkrt::testing::Node;
using kv::linkrt::testing::routed;
using kv::linkrt::testing::start_brain;
using kv::testing::eventually;
using namespace std::chrono_literals;

namespace {

using kv::testing::kNodeKey;
using kv::testing::kBrainKey;

// What the page would be sent.
class RecordingEvents final : public LinkEvents {
public:
    void emit(std::string_view event, const json::Json& payload) override {
        std::lock_guard l(m);
        seen.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, json::Json>> all() {
        std::lock_guard l(m);
        return seen;
    }
    std::mutex m;
    std::vector<std::pair<std::string, json::Json>> seen;
};

// The payloads the brain received, of one request kind.
std::vector<nlohmann::json> delivered(const kv::testing::TestBrain& brain, const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (const auto& m : brain.received("deliver", kind)) out.push_back(m["item"]["payload"]);
    return out;
}

}  // namespace

TEST(LinkStart, RaisesNothingSilentlyWithoutABrainOrARoute) {
    {
        Node n(routed());
        block_on(n.link->start());
        EXPECT_EQ(n.channel(), nullptr);
        EXPECT_EQ(n.status(), std::nullopt);
        EXPECT_FALSE(is_paired());
        EXPECT_TRUE(n.err_lines().empty());
    }
    {
        Config blank = Config::defaults();
        blank.brain_lan = "  ";
        blank.brain_tailnet = "\t";
        Node n(blank);
        n.trust_brain(kBrainKey.public_key());
        block_on(n.link->start());
        EXPECT_TRUE(is_paired());
        EXPECT_EQ(n.channel(), nullptr);
        EXPECT_TRUE(n.err_lines().empty());
    }
}

TEST(LinkStart, ABrokenKeyIsOneLineAndNoChannel) {
    Node n(routed());
    n.trust_brain(kBrainKey.public_key());
    kv::testing::spit(n.state_dir() / "link.key", "not a key");
    block_on(n.link->start());
    EXPECT_EQ(n.channel(), nullptr);
    const std::string want =
        fmt::format("канал связи не поднялся: ключ связи в {} испорчен", (n.state_dir() / "link.key").string());
    EXPECT_EQ(n.err_lines(), std::vector<std::string>{want});

    // An unreadable trust list is the same kind of line.
    kv::testing::spit(n.state_dir() / "trusted.json", "{");
    block_on(n.link->start());
    ASSERT_EQ(n.err_lines().size(), 2u);
    EXPECT_TRUE(n.err_lines()[1].starts_with("канал связи не поднялся: ")) << n.err_lines()[1];
}

TEST(LinkStart, RaisesOneChannelWithTheLinkTimingsAndComesOnline) {
    auto brain = start_brain();
    ASSERT_TRUE(brain);
    Node n(routed(brain->link_port()));
    n.trust_brain(kBrainKey.public_key());
    n.write_key();
    block_on(n.link->start());
    auto c = n.channel();
    ASSERT_NE(c, nullptr);
    const auto& t = c->timings();
    EXPECT_EQ(std::vector<Duration>({t.ping_every, t.silence_limit, t.attempt_timeout, t.backoff_base, t.backoff_cap,
                                     t.stable_after}),
              std::vector<Duration>({10s, 25s, 15s, 1s, 30s, 30s}));
    ASSERT_TRUE(eventually([&] { return n.online(); }));
    EXPECT_TRUE(n.status()->starts_with("онлайн, прямое по ")) << *n.status();

    // Started again, and twice at once: the same channel, still one connection to the brain.
    std::thread other([&] { block_on(n.link->start()); });
    block_on(n.link->start());
    other.join();
    EXPECT_EQ(n.channel(), c);
    std::this_thread::sleep_for(100ms);
    int links = 0;
    for (const auto& e : brain->events()) links += e["ev"] == "conn" && e["path"] == "/link";
    EXPECT_EQ(links, 1);
    EXPECT_TRUE(n.err_lines().empty());
}

TEST(LinkStatus, CountsWaitingItemsAfterTheStatus) {
    // Nothing listens on the route: the link stays offline with the reason shown.
    Config c = routed(1);
    Node n(c);
    n.trust_brain(kBrainKey.public_key());
    n.write_key();
    block_on(n.link->start());
    auto ch = n.channel();
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(eventually([&] { return ch->status().kind == link::LinkStatus::Kind::Offline; }));
    const std::string base = "офлайн: мозг недоступен ни одним путём";
    const std::pair<int, std::string> rows[] = {
        {0, base},
        {1, base + ", 1 задача в очереди"},
        {3, base + ", 3 задачи в очереди"},
        {5, base + ", 5 задач в очереди"},
    };
    int queued = 0;
    for (const auto& [count, want] : rows) {
        SCOPED_TRACE(count);
        for (; queued < count; ++queued)
            ASSERT_TRUE(block_on(ch->enqueue(link::new_item("note", link::ItemClass::Durable, nlohmann::json::object()))));
        // The status may pass through "подключаюсь" between attempts; the count part is what is checked here.
        ASSERT_TRUE(eventually([&] {
            auto s = n.status();
            return s && (*s == want || *s == "подключаюсь" + want.substr(base.size()));
        })) << n.status().value_or("none");
    }
}

TEST(LinkRediscovery, LanRoutesOnTheLinkPortAndNothingSaved) {
    Node n;
    n.found = {{"Studio", "192.168.1.20", 5000, std::nullopt}, {"Другой", "192.168.1.21", 5000, "123456"}};
    auto routes = n.link->rediscover_lan_route(19200);
    ASSERT_TRUE(routes);
    EXPECT_EQ(*routes, (std::vector<link::Route>{link::Route::make("192.168.1.20", 19200, link::RouteKind::Lan),
                                                 link::Route::make("192.168.1.21", 19200, link::RouteKind::Lan)}));
    // A machine that announces itself is not yet the paired brain: brain_lan waits for its proof.
    EXPECT_EQ(n.host->config().brain_lan, std::nullopt);
    EXPECT_EQ(n.host->saves, 0);
    n.found.clear();
    EXPECT_EQ(n.link->rediscover_lan_route(19200), std::nullopt);
}

namespace {

// Short limits and back-offs for the runtime's own channel.
link::LinkChannelTimings quick() {
    auto t = runtime_timings();
    t.ping_every = 200ms;
    t.silence_limit = 3s;
    t.attempt_timeout = 5s;
    t.backoff_base = 50ms;
    t.backoff_cap = 200ms;
    t.state_wait = 300ms;
    return t;
}

std::size_t count_events(const kv::testing::TestBrain& brain, const std::string& ev) {
    std::size_t n = 0;
    for (const auto& e : brain.events()) n += e["ev"] == ev;
    return n;
}

kv::testing::TestBrainOptions brain_at(std::string address, std::uint16_t port, std::uint8_t seed) {
    kv::testing::TestBrainOptions o;
    o.listen = std::move(address);
    o.link_port = port;
    o.seed = kv::testing::seed_of(seed);
    o.trust.push_back(kNodeKey.public_key());
    return o;
}

}  // namespace

TEST(LinkRediscovery, AnotherAnnouncerNeverTakesThePairedBrainsPlace) {
    std::uint16_t port = 0;
    {
        auto probe = start_brain();
        ASSERT_TRUE(probe);
        port = probe->link_port();
    }
    // The paired brain is away from its address; another machine announces itself on the link port.
    auto impostor = kv::testing::TestBrain::start(brain_at("127.0.0.2", port, 7));
    ASSERT_TRUE(impostor) << impostor.error();
    Config c = routed(port);
    c.brain_manual.reset();
    c.brain_lan = "127.0.0.1";
    Node n(c, quick());
    ASSERT_TRUE(save_config(c, config_path()));
    n.set_found({{"Чужой", "127.0.0.2", port, std::nullopt}});
    n.trust_brain(kBrainKey.public_key());
    n.write_key();
    block_on(n.link->start());
    auto ch = n.channel();
    ASSERT_NE(ch, nullptr);
    // The announcer was tried, refused for its key, and looked for again.
    ASSERT_TRUE(eventually([&] { return count_events(**impostor, "tls-refused") >= 2; }));
    EXPECT_EQ(n.host->config().brain_lan, std::optional<std::string>("127.0.0.1"));

    // The paired brain comes back at its own address: it is tried again and the link comes up there.
    auto back = kv::testing::TestBrain::start(brain_at("127.0.0.1", port, 2));
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(eventually([&] { return n.online(); }));
    EXPECT_EQ(ch->status().online.route.host, "127.0.0.1");
    EXPECT_EQ(read_json_file<Config>(config_path())->brain_lan, std::optional<std::string>("127.0.0.1"));

    // It moves to an address that only discovery knows: found there, proved, and only then remembered.
    back->reset();
    n.set_found({{"Чужой", "127.0.0.2", port, std::nullopt}, {"Studio Mac", "127.0.0.3", port, std::nullopt}});
    auto moved = kv::testing::TestBrain::start(brain_at("127.0.0.3", port, 2));
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_TRUE(eventually([&] { return n.online() && ch->status().online.route.host == "127.0.0.3"; }));
    ASSERT_TRUE(eventually([&] { return n.host->config().brain_lan == std::optional<std::string>("127.0.0.3"); }));
    EXPECT_EQ(read_json_file<Config>(config_path())->brain_lan, std::optional<std::string>("127.0.0.3"));
}

TEST(LinkRequests, GiveUpAtOnceWithoutAChannelOrWhileOffline) {
    Node none(routed());
    EXPECT_EQ(block_on(none.link->ask_agent("привет", 10s, nullptr)), std::nullopt);
    EXPECT_EQ(block_on(none.link->set_guests({})), std::nullopt);
    EXPECT_EQ(block_on(none.link->allow_telegram({"1"})), std::nullopt);
    EXPECT_EQ(block_on(none.link->state("jobs")), std::nullopt);
    EXPECT_EQ(block_on(none.link->command("c", "start")), std::unexpected(std::string("канал не поднят")));
    EXPECT_EQ(block_on(none.link->components()), json::Json(nullptr));

    Node off(routed(1));
    off.trust_brain(kBrainKey.public_key());
    off.write_key();
    block_on(off.link->start());
    auto ch = off.channel();
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(block_on(off.link->ask_agent("привет", 10s, nullptr)), std::nullopt);
    EXPECT_EQ(block_on(off.link->request_online("secret.set", nlohmann::json::object(), 10s)), std::nullopt);
    EXPECT_EQ(block_on(off.link->state("spend")), std::nullopt);
    EXPECT_EQ(block_on(off.link->command("c", "start")), std::unexpected(std::string("мозг не на связи")));
    // Nothing was queued.
    EXPECT_TRUE(block_on([](link::LinkChannel* c) -> Task<bool> {
        auto q = co_await c->queue.lock();
        co_return q->items().empty();
    }(ch.get())));
}

TEST(LinkRequests, AnswersPayloadsStatesAndCommandsWhileOnline) {
    kv::testing::TestBrainOptions o;
    o.answers["agent.message"] = "готово";
    o.parts["agent.message"] = {"гото", "", "во"};
    o.answers["guests.set"] = "гости приняты";
    o.answers["telegram.allow"] = "разрешено";
    o.states["jobs"] = nlohmann::json::parse(R"([{"id":"job:1"}])");
    o.command_error = "нет такого компонента";
    auto brain = start_brain(o);
    ASSERT_TRUE(brain);
    Node n(routed(brain->link_port()));
    ASSERT_TRUE(n.bring_online());

    // Two questions in a row: each shows its own parts once, in order, the empty one included.
    auto events = std::make_shared<RecordingEvents>();
    EXPECT_EQ(block_on(n.link->ask_agent("первый", 10s, events)), std::optional<std::string>("готово"));
    EXPECT_EQ(block_on(n.link->ask_agent("второй", 10s, events)), std::optional<std::string>("готово"));
    std::this_thread::sleep_for(50ms);
    std::vector<std::pair<std::string, json::Json>> want;
    for (int i = 0; i < 2; ++i)
        for (const char* p : {"гото", "", "во"}) want.emplace_back("korvane://brain-delta", json::Json(p));
    EXPECT_EQ(events->all(), want);
    // Without a handle nothing is shown.
    EXPECT_EQ(block_on(n.link->ask_agent("третий", 10s, nullptr)), std::optional<std::string>("готово"));
    EXPECT_EQ(events->all().size(), 6u);
    EXPECT_EQ(delivered(*brain, "agent.message").at(0), nlohmann::json::parse(R"({"text":"первый"})"));

    EXPECT_EQ(block_on(n.link->set_guests({})), std::optional<std::string>("гости приняты"));
    EXPECT_EQ(delivered(*brain, "guests.set").at(0), nlohmann::json::parse(R"({"people":[]})"));
    EXPECT_EQ(block_on(n.link->allow_telegram({"111", "222"})), std::optional<std::string>("разрешено"));
    EXPECT_EQ(delivered(*brain, "telegram.allow").at(0), nlohmann::json::parse(R"({"ids":["111","222"]})"));
    // A kind the brain does not answer: nothing once the caller's limit passes.
    EXPECT_EQ(block_on(n.link->request_online("models.set", nlohmann::json::object(), 300ms)), std::nullopt);

    EXPECT_EQ(block_on(n.link->state("jobs")), nlohmann::json::parse(R"([{"id":"job:1"}])"));
    EXPECT_EQ(block_on(n.link->state("нет такого")), nlohmann::json(nullptr));
    EXPECT_EQ(block_on(n.link->command("whisper", "start")), std::unexpected(std::string("нет такого компонента")));
    EXPECT_EQ(n.channel()->waiters.size(), 0u);
}

TEST(LinkRequests, ABrainThatStopsReadingHoldsUpNoCaller) {
    kv::testing::TestBrainOptions o;
    o.modes = {"silent-after-welcome"};
    auto brain = start_brain(o);
    ASSERT_TRUE(brain);
    // A silence limit far beyond the test: what ends the waits here is each caller's own limit.
    auto t = quick();
    t.silence_limit = 120s;
    Node n(routed(brain->link_port()), t);
    ASSERT_TRUE(n.bring_online());
    auto ch = n.channel();
    // More than the socket buffers hold: with the brain reading nothing, this send never ends.
    ASSERT_TRUE(block_on(ch->enqueue(link::new_item("blob", link::ItemClass::Durable,
                                                    nlohmann::json{{"bytes", std::string(24u << 20, 'a')}}))));
    std::this_thread::sleep_for(300ms);  // the send is under way

    EXPECT_EQ(block_on(n.link->ask_agent("вопрос", 300ms, nullptr)), std::nullopt);
    EXPECT_EQ(block_on(n.link->state("jobs")), std::nullopt);
    auto status = n.status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with("онлайн, ") && status->ends_with(", 2 задачи в очереди")) << *status;
    // Removing the brain ends the stuck connection at once.
    ASSERT_TRUE(block_on(n.link->revoke(link::fingerprint(kBrainKey.public_key()))));
    ASSERT_TRUE(eventually([&] { return ch->status() == link::LinkStatus::offline("канал остановлен"); }));
}

// A request that got no answer says why: a brain off the link was sent nothing, one on the link stayed silent.
TEST(LinkRequests, NoAnswerTellsOfflineFromSilent) {
    Node off(routed(1));
    off.trust_brain(kBrainKey.public_key());
    off.write_key();
    block_on(off.link->start());
    EXPECT_EQ(block_on(off.link->request_answer("secret.set", nlohmann::json::object(), 10s)),
              std::unexpected(NoAnswer::offline));

    kv::testing::TestBrainOptions o;
    o.modes = {"mute"};
    auto brain = start_brain(o);
    ASSERT_TRUE(brain);
    Node n(routed(brain->link_port()));
    ASSERT_TRUE(n.bring_online());
    EXPECT_EQ(block_on(n.link->request_answer("secret.set", nlohmann::json{{"name", "K"}}, 200ms)),
              std::unexpected(NoAnswer::silent));
    EXPECT_EQ(delivered(*brain, "secret.set").size(), 1u);
}

// A quit ends every wait at a brain that takes everything and answers nothing, whatever its own limit, and no new
// wait begins after it; what was asked stays asked.
TEST(LinkQuit, EndsEveryWaitAtOnceAndBeginsNone) {
    kv::testing::TestBrainOptions o;
    o.modes = {"mute"};
    auto brain = start_brain(o);
    ASSERT_TRUE(brain);
    // Waits far longer than the test, the live state and command included: only the quit can end them.
    auto t = runtime_timings();
    t.state_wait = t.command_wait = 1h;
    Node n(routed(brain->link_port()), t);
    ASSERT_TRUE(n.bring_online());

    std::atomic<int> ended{0};
    std::vector<std::thread> waiting;
    waiting.emplace_back([&] {
        EXPECT_EQ(block_on(n.link->state("jobs")), std::nullopt);
        ++ended;
    });
    waiting.emplace_back([&] {
        EXPECT_EQ(block_on(n.link->command("job:morning-brief", "run")),
                  std::unexpected(std::string("мозг не ответил на команду")));
        ++ended;
    });
    waiting.emplace_back([&] {
        EXPECT_EQ(block_on(n.link->ask_agent("вопрос", 1h, nullptr)), std::nullopt);
        ++ended;
    });
    waiting.emplace_back([&] {
        EXPECT_EQ(block_on(n.link->request_answer("secret.set", nlohmann::json::object(), 1h)),
                  std::unexpected(NoAnswer::silent));
        ++ended;
    });
    ASSERT_TRUE(eventually([&] {
        return delivered(*brain, "agent.message").size() == 1 && delivered(*brain, "secret.set").size() == 1 &&
               !brain->received("state").empty() && !brain->received("command").empty();
    }));
    EXPECT_EQ(ended.load(), 0);
    n.link->quit();
    ASSERT_TRUE(eventually([&] { return ended.load() == 4; })) << "a wait outlived the quit";
    for (auto& t : waiting) t.join();

    EXPECT_EQ(block_on(n.link->ask_agent("потом", 1h, nullptr)), std::nullopt);
    EXPECT_EQ(block_on(n.link->state("jobs")), std::nullopt);
    EXPECT_EQ(block_on(n.link->command("job:x", "run")), std::unexpected(std::string("мозг не на связи")));
    EXPECT_EQ(delivered(*brain, "agent.message").size(), 1u);
    ASSERT_TRUE(eventually([&] { return n.channel()->stopped(); }));
}

// A brain that no longer knows this node (reinstalled, or it revoked the node) refuses its proof: the status says
// so and names the way out, and keeps saying it while the link is tried again instead of flashing «подключаюсь».
TEST(LinkView, ABrainThatRefusesTheDeviceNamesTheWayOut) {
    kv::testing::TestBrainOptions o;
    o.seed = kv::testing::seed_of(2);  // the brain the node is paired with, trusting no node
    auto brain = kv::testing::TestBrain::start(o);
    ASSERT_TRUE(brain) << brain.error();
    Node n(routed((*brain)->link_port()));
    n.trust_brain(kBrainKey.public_key());
    n.write_key();
    block_on(n.link->start());
    const std::string way_out = "мак не знает это устройство — нажмите «Отозвать» и сопрягите заново с новым кодом";
    ASSERT_TRUE(eventually([&] { return n.status() == way_out; })) << n.status().value_or("нет");
    auto v = block_on(n.link->view());
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)["status"], way_out);
    EXPECT_TRUE(n.channel()->status().device_refused());
    // The link is tried again after its back-off and refused the same way; the line stays all the while.
    std::set<std::string> seen;
    ASSERT_TRUE(eventually([&] {
        seen.insert(n.status().value_or("нет"));
        int links = 0;
        for (const auto& e : (*brain)->events()) links += e["ev"] == "conn" && e["path"] == "/link";
        return links >= 2;
    }));
    seen.insert(n.status().value_or("нет"));
    EXPECT_EQ(seen, std::set<std::string>{way_out});
}

TEST(LinkView, ShowsTrustAddressStatusAndKey) {
    struct Row {
        std::optional<std::string> lan, manual, tailnet;
        json::Json address;
    };
    const Row rows[] = {
        {std::nullopt, std::nullopt, std::nullopt, nullptr},
        {"192.168.1.20", "mac.local", std::nullopt, "192.168.1.20"},
        {std::nullopt, "mac.local", std::nullopt, "mac.local"},
        {std::nullopt, std::nullopt, "100.64.0.1", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address.dump());
        Config c = Config::defaults();
        c.brain_lan = r.lan;
        c.brain_manual = r.manual;
        c.brain_tailnet = r.tailnet;
        Node n(c);
        auto v = block_on(n.link->view());
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->dump(), json::Json({{"brain", nullptr}, {"devices", json::Json::array()}, {"address", r.address},
                                         {"status", nullptr}, {"has_key", false}})
                                 .dump());
    }

    auto brain = start_brain();
    ASSERT_TRUE(brain);
    Node n(routed(brain->link_port()));
    link::Trust t;
    t.devices.push_back({"Ноутбук", kNodeKey.public_key(), link::DeviceRole::Node, 5});
    t.devices.push_back({"Studio Mac", kBrainKey.public_key(), link::DeviceRole::Brain, 1700000000});
    ASSERT_TRUE(link::save_trust(t));
    n.write_key();
    block_on(n.link->start());
    ASSERT_TRUE(eventually([&] { return n.online(); }));
    auto v = block_on(n.link->view());
    ASSERT_TRUE(v) << v.error();
    const std::string brain_fp = link::fingerprint(kBrainKey.public_key());
    EXPECT_EQ((*v)["brain"].dump(), fmt::format(R"({{"name":"Studio Mac","fingerprint":"{}","role":"brain","paired_at":1700000000}})", brain_fp));
    EXPECT_EQ((*v)["devices"].size(), 2u);
    EXPECT_EQ((*v)["devices"][0]["role"], "node");
    EXPECT_EQ((*v)["address"], "127.0.0.1");
    EXPECT_TRUE((*v)["status"].get<std::string>().starts_with("онлайн, "));
    EXPECT_EQ((*v)["has_key"], true);

    kv::testing::spit(n.state_dir() / "trusted.json", "[");
    EXPECT_FALSE(block_on(n.link->view()));
}

TEST(LinkRevoke, RevokingThePinnedBrainStopsItsChannelAndKeepsTheOutbox) {
    kv::testing::TestBrainOptions o;
    o.modes = {"no-ack"};
    auto brain = start_brain(o);
    ASSERT_TRUE(brain);
    Node n(routed(brain->link_port()));
    ASSERT_TRUE(n.bring_online());
    auto old = n.channel();

    // A question in flight when the brain is revoked: its wait ends with its channel.
    std::atomic<bool> asked{false};
    std::optional<std::string> answer = "not yet";
    std::thread asker([&] {
        answer = block_on(n.link->ask_agent("вопрос", 60s, nullptr));
        asked = true;
    });
    ASSERT_TRUE(eventually([&] { return !delivered(*brain, "agent.message").empty(); }));

    EXPECT_EQ(block_on(n.link->revoke("0000-0000-0000-0000")),
              std::unexpected(std::string("такого устройства в списке нет: 0000-0000-0000-0000")));
    EXPECT_EQ(block_on(n.link->revoke(link::fingerprint(kBrainKey.public_key()))), json::Json::array());
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    asker.join();
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(n.channel(), nullptr);
    EXPECT_EQ(n.status(), std::nullopt);
    EXPECT_FALSE(is_paired());
    ASSERT_TRUE(eventually([&] { return old->status() == link::LinkStatus::offline("канал остановлен"); }));
    // The question stays in the outbox on disk for whichever brain comes next.
    auto reopened = link::Queue::open(n.state_dir() / "queue");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->items().size(), 1u);
    EXPECT_TRUE(link::read_trust_file(n.state_dir() / "trusted.json")->devices.empty());
}
