#include "link/channel.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "brain/test_brain.h"
#include "brain/test_keys.h"
#include "link/upload.h"
#include "testing/testing.h"

using namespace kv::link;
using kv::testing::eventually;
using kv::testing::TempDir;
using kv::testing::TestBrain;
using kv::testing::kBrainKey;
using kv::testing::kNodeKey;
using kv::testing::seed_of;
using kv::testing::kNode;
using kv::testing::TestBrainOptions;
using namespace std::chrono_literals;

namespace {


// Short pings and limits; a long back-off keeps each failure's status in view until the test reads it.
LinkChannelTimings quick(kv::Duration backoff = 10s) {
    LinkChannelTimings t;
    t.ping_every = 50ms;
    t.silence_limit = 5s;
    t.attempt_timeout = 10s;
    t.backoff_base = backoff;
    t.backoff_cap = backoff;
    t.stable_after = 30s;
    t.state_wait = 10s;
    t.command_wait = 10s;
    return t;
}

TestBrainOptions brain_options(std::set<std::string> modes = {}) {
    TestBrainOptions o;
    o.seed = seed_of(2);
    o.trust.push_back(kNodeKey.public_key());
    o.modes = std::move(modes);
    return o;
}

std::unique_ptr<TestBrain> start(TestBrainOptions o) {
    auto b = TestBrain::start(std::move(o));
    EXPECT_TRUE(b) << b.error();
    return b ? std::move(*b) : nullptr;
}

std::size_t count(const std::vector<nlohmann::json>& events, const std::string& ev, const std::string& frame = {}) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const nlohmann::json& e) {
        return e["ev"] == ev && (frame.empty() || (e.contains("msg") && e["msg"].is_object() && e["msg"]["frame"] == frame));
    }));
}

// A channel over a queue folder, its connection loop running until the fixture ends.
struct Node {
    kv::Runtime rt{kv::RuntimeOptions{.workers = 2}};
    TempDir tmp;
    std::shared_ptr<LinkChannel> channel;
    kv::TaskHandle loop;

    Node(std::uint16_t port, LinkChannelTimings t = quick(), const std::filesystem::path* folder = nullptr) {
        auto q = Queue::open(folder ? *folder : tmp / "queue");
        EXPECT_TRUE(q);
        channel = LinkChannel::make(std::move(*q), kNodeKey, kNode, kBrainKey.public_key(), t);
        routes = {Route::make("127.0.0.1", port, RouteKind::Manual)};
    }
    void run() { loop = kv::spawn(run_connection(routes, channel, nullptr), "link"); }
    // The loop ends before the runtime goes: one torn down with it would be left unfreed.
    ~Node() {
        loop.abort();
        kv::block_on(loop.join());
    }

    LinkStatus status() const { return channel->status(); }
    bool online() const { return status().kind == LinkStatus::Kind::Online; }
    std::size_t queued() { return kv::block_on([](LinkChannel* c) -> kv::Task<std::size_t> {
        auto q = co_await c->queue.lock();
        co_return q->items().size();
    }(channel.get())); }
    void push(Item item) {
        auto r = kv::block_on(channel->enqueue(std::move(item)));
        ASSERT_TRUE(r) << r.error().message();
    }
    std::vector<Route> routes;
};

std::string random_file(const std::filesystem::path& p, std::size_t size) {
    std::string data(size, '\0');
    std::uint32_t x = 12345;
    for (auto& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    kv::testing::spit(p, data);
    return data;
}

}  // namespace

TEST(LinkChannel, StatusTextsAndBackoff) {
    ChosenRoute r{Route::make("h", 1, RouteKind::Lan), 1500};
    EXPECT_EQ(LinkStatus::connecting().text(), "подключаюсь");
    EXPECT_EQ(LinkStatus::make_online(r).text(), "онлайн, прямое по локальной сети, 1.5 мс");
    EXPECT_EQ(LinkStatus::reconnecting("x", 300ms).text(), "переподключаюсь через 1 с: x");
    EXPECT_EQ(LinkStatus::reconnecting("x", 16500ms).text(), "переподключаюсь через 16 с: x");
    EXPECT_EQ(LinkStatus::offline("мозг недоступен ни одним путём").text(), "офлайн: мозг недоступен ни одним путём");
    // The transport's own reasons read Russian in the status line.
    EXPECT_EQ(LinkStatus::reconnecting("Connection reset by peer", 2s).text(),
              "переподключаюсь через 2 с: соединение сброшено другой стороной");
    EXPECT_EQ(LinkStatus::offline("stream truncated").text(), "офлайн: соединение оборвалось посреди сообщения");
    // A brain that refuses the device: no reconnect helps, the line names the way out.
    EXPECT_EQ(LinkStatus::reconnecting("мозг не принял устройство", 30s).text(),
              "мак не знает это устройство — нажмите «Отозвать» и сопрягите заново с новым кодом");
    EXPECT_TRUE(LinkStatus::reconnecting("мозг не принял устройство", 30s).device_refused());
    EXPECT_FALSE(LinkStatus::offline("мозг не принял устройство").device_refused());
    const std::pair<std::string, std::string> reasons[] = {
        {"application data after close notify (SSL routines)", "другая сторона закрыла соединение не по правилам"},
        {"End of file", "другая сторона закрыла соединение"},
        {"рукопожатие не удалось: End of file", "рукопожатие не удалось: другая сторона закрыла соединение"},
        {"missing field `frame` at line 1 column 2", "нет поля «frame» (строка 1, столбец 2)"},
        {"ключ связи: No such file or directory (os error 2)", "ключ связи: файла нет"},
    };
    for (const auto& [reason, shown] : reasons)
        EXPECT_EQ(LinkStatus::reconnecting(reason, 2s).text(), "переподключаюсь через 2 с: " + shown);

    Backoff b{LinkChannelTimings{}};
    std::vector<long> secs;
    for (int i = 0; i < 8; ++i) secs.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.next_delay()).count());
    EXPECT_EQ(secs, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
    LinkChannelTimings huge;
    huge.backoff_base = std::chrono::hours(24 * 365 * 100);
    huge.backoff_cap = kv::Duration::max();
    Backoff big{huge};
    big.count = 40;
    EXPECT_EQ(big.next_delay(), kv::Duration::max());
}

TEST(LinkChannel, EveryWaiterUnderAKeyGetsTheReply) {
    kv::Runtime rt;
    WaiterTable t;
    auto [a, ra] = t.add("k");
    auto [b, rb] = t.add("k");
    auto [c, rc] = t.add("k");
    t.remove("k", b);  // gave up: only its own entry goes
    EXPECT_EQ(t.size(), 2u);
    { auto dropped = std::move(rc); }
    auto [d, rd] = t.add("other");  // registering clears the waiter nobody listens to
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.deliver("k", "ответ"), 1u);
    EXPECT_EQ(ra.try_recv(), std::optional<std::string>("ответ"));
    EXPECT_EQ(t.deliver("k", "again"), 0u);
    EXPECT_EQ(t.size(), 1u);
}

TEST(LinkChannel, NoRouteIsOfflineAndAStalledBrainIsSilent) {
    {
        kv::Runtime rt;
        auto ch = LinkChannel::make(*Queue::open(TempDir().path() / "q"), kNodeKey, kNode, kBrainKey.public_key(), quick());
        EXPECT_EQ(ch->status().text(), "подключаюсь");
        auto loop = kv::spawn(run_connection({}, ch, nullptr));
        ASSERT_TRUE(eventually([&] { return ch->status().kind == LinkStatus::Kind::Offline; }));
        EXPECT_EQ(ch->status().text(), "офлайн: мозг недоступен ни одним путём");
        loop.abort();
        kv::block_on(loop.join());
    }
    auto brain = start(brain_options({"stall"}));
    auto t = quick();
    t.attempt_timeout = 200ms;
    Node node(brain->link_port(), t);
    node.run();
    ASSERT_TRUE(eventually([&] { return node.status().kind == LinkStatus::Kind::Reconnecting; }));
    EXPECT_EQ(node.status().text(), "переподключаюсь через 10 с: мозг принял соединение и молчит");
}

TEST(LinkChannel, AWrongBrainOnTheOnlyRouteStaysTheWarningOnEveryAttempt) {
    auto brain = start(brain_options());
    kv::Runtime rt{kv::RuntimeOptions{.workers = 2}};
    TempDir tmp;
    // Pinned to a key the brain does not hold. A short back-off gives several attempts; each status stays in
    // view for that long, so the watcher below sees every one.
    auto ch = LinkChannel::make(*Queue::open(tmp / "q"), kNodeKey, kNode, kNodeKey.public_key(), quick(300ms));
    std::mutex m;
    std::vector<LinkStatus> seen;
    auto watcher = kv::spawn([&]() -> kv::Task<void> {
        auto rx = ch->status_receiver();
        while (co_await rx.changed()) {
            auto s = rx.borrow_and_update();
            std::lock_guard l(m);
            seen.push_back(std::move(s));
        }
    });
    auto loop = kv::spawn(run_connection({Route::make("127.0.0.1", brain->link_port(), RouteKind::Manual)}, ch, nullptr));
    // Four attempts' ends: every other one passes the refused route over, the others meet the wrong brain again.
    auto ends = [&] {
        std::lock_guard l(m);
        return std::count_if(seen.begin(), seen.end(), [](const LinkStatus& s) { return s.kind != LinkStatus::Kind::Connecting; });
    };
    ASSERT_TRUE(eventually([&] { return ends() >= 4; }, 20s));
    EXPECT_GE(count(brain->events(), "tls-refused"), 2u);
    std::vector<LinkStatus> before_the_end;  // what the loop's own abort sets is not looked at
    {
        std::lock_guard l(m);
        before_the_end = seen;
    }
    loop.abort();
    kv::block_on(loop.join());
    watcher.abort();
    kv::block_on(watcher.join());
    std::size_t warnings = 0;
    for (const LinkStatus& s : before_the_end) {
        if (s.kind == LinkStatus::Kind::Connecting) continue;
        EXPECT_EQ(s.kind, LinkStatus::Kind::Reconnecting) << s.text();
        EXPECT_EQ(s.reason, kNotPinnedBrain) << s.text();
        ++warnings;
    }
    EXPECT_GE(warnings, 4u);
}

TEST(LinkChannel, SessionEndings) {
    const std::pair<const char*, std::string> cases[] = {
        {"close-after-welcome", "соединение закрыто"},
        {"silent-after-welcome", "мозг молчит "},
        {"garbage", "parse error"},
        {"unknown-kind", "bogus"},
    };
    for (const auto& [mode, want] : cases) {
        SCOPED_TRACE(mode);
        auto brain = start(brain_options({mode}));
        auto t = quick();
        t.silence_limit = 200ms;
        Node node(brain->link_port(), t);
        node.run();
        ASSERT_TRUE(eventually([&] { return node.status().kind == LinkStatus::Kind::Reconnecting; }));
        auto s = node.status();
        EXPECT_NE(s.reason.find(want), std::string::npos) << s.reason;
        if (std::string_view(mode) == "silent-after-welcome") { EXPECT_TRUE(s.reason.ends_with(" с")) << s.reason; }
        EXPECT_EQ(s.delay, 10s);
    }
}

TEST(LinkChannel, ABrainThatStopsReadingEndsTheSessionWithinTheSilenceLimit) {
    auto brain = start(brain_options({"silent-after-welcome"}));
    auto t = quick();
    t.ping_every = 200ms;
    t.silence_limit = 1s;
    Node node(brain->link_port(), t);
    // More than the socket buffers hold: the send of this item is still going when the limit passes.
    node.push(new_item("blob", ItemClass::Durable, nlohmann::json{{"bytes", std::string(24u << 20, 'a')}}));
    node.run();
    ASSERT_TRUE(eventually([&] { return node.status().kind == LinkStatus::Kind::Reconnecting; }));
    EXPECT_TRUE(node.status().reason.starts_with("мозг молчит ")) << node.status().reason;
    EXPECT_EQ(node.queued(), 1u);
}

TEST(LinkChannel, OneDeliverOnTheWireUntilItIsAnswered) {
    auto o = brain_options({"no-ack"});
    o.states["mood"] = nlohmann::json{{"ok", true}};
    auto brain = start(std::move(o));
    Node node(brain->link_port());
    for (int i = 0; i < 3; ++i) node.push(new_item("note", ItemClass::Durable, i));
    node.run();
    ASSERT_TRUE(eventually([&] { return count(brain->events(), "recv", "deliver") == 1; }));
    // A state round trip takes the session through further turns; still nothing more is delivered.
    for (int i = 0; i < 3; ++i) {
        auto mood = kv::block_on(node.channel->state("mood"));
        ASSERT_TRUE(mood);
        EXPECT_EQ(*mood, (nlohmann::json{{"ok", true}}));
    }
    EXPECT_EQ(count(brain->events(), "recv", "deliver"), 1u);
    EXPECT_EQ(node.queued(), 3u);
}

TEST(LinkChannel, RepliesReachTheirWaiters) {
    auto o = brain_options();
    o.answers["agent.message"] = "готово";
    o.parts["agent.message"] = {"го", "тово"};
    o.states["jobs"] = nlohmann::json::array({1, 2});
    o.command_error = "нет такой задачи";
    auto brain = start(std::move(o));
    Node node(brain->link_port());

    // Not online yet: a state query answers none at once and queues nothing.
    EXPECT_EQ(kv::block_on(node.channel->state("jobs")), std::nullopt);
    auto parts = node.channel->subscribe();
    // Made while the brain is out of reach: stored, and answered once the link is up.
    auto rx = kv::block_on(node.channel->request("agent.message", nlohmann::json{{"text", "привет"}}));
    ASSERT_TRUE(rx);
    node.run();
    auto answer = kv::block_on(kv::timeout(20s, rx->recv()));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, "готово");
    std::vector<std::string> got;
    while (auto p = parts.try_recv()) {
        ASSERT_TRUE(*p);
        got.push_back((*p)->second);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"го", "тово"}));

    // Two queries of one name at once both get the answer.
    auto both = kv::block_on([](LinkChannel* c) -> kv::Task<std::pair<std::optional<nlohmann::json>, std::optional<nlohmann::json>>> {
        auto first = kv::spawn([c]() -> kv::Task<void> { (void)co_await c->state("jobs"); });
        auto a = c->state("jobs");
        auto b = c->state("jobs");
        auto ra = co_await std::move(a);
        auto rb = co_await std::move(b);
        co_await first.join();
        co_return std::pair{ra, rb};
    }(node.channel.get()));
    EXPECT_EQ(both.first, nlohmann::json::array({1, 2}));
    EXPECT_EQ(both.second, nlohmann::json::array({1, 2}));
    EXPECT_EQ(kv::block_on(node.channel->command("job-1", "run")), std::optional<std::string>("нет такой задачи"));
    EXPECT_EQ(node.channel->waiters.size(), 0u);
}

TEST(LinkChannel, UploadsInChunksAndOffersAgainWhenCorrupt) {
    auto brain = start(brain_options({"corrupt-once"}));
    Node node(brain->link_port());
    auto data = random_file(node.tmp / "meeting.wav", 600 * 1024);
    auto artifact = *hash_file(node.tmp / "meeting.wav");
    node.push(*artifact_offer_item(artifact, node.tmp / "meeting.wav"));
    node.run();
    ASSERT_TRUE(eventually([&] { return node.queued() == 0; }));
    EXPECT_EQ(brain->artifact(artifact.sha256), data);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
    for (const auto& e : brain->events())
        if (e["ev"] == "chunk") chunks.emplace_back(e["offset"].get<std::uint64_t>(), e["len"].get<std::uint64_t>());
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> once{{0, 262144}, {262144, 262144}, {524288, 90112}};
    auto twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(chunks, twice);
    EXPECT_EQ(count(brain->events(), "recv", "offer"), 2u);
    EXPECT_EQ(count(brain->events(), "recv", "complete"), 2u);
}

TEST(LinkChannel, AnArtifactTheBrainHasOrAFileThatIsGone) {
    auto have = start(brain_options({"have"}));
    Node node(have->link_port());
    random_file(node.tmp / "a.wav", 1000);
    node.push(*artifact_offer_item(*hash_file(node.tmp / "a.wav"), node.tmp / "a.wav"));
    node.run();
    ASSERT_TRUE(eventually([&] { return node.queued() == 0; }));
    EXPECT_EQ(count(have->events(), "chunk"), 0u);
    EXPECT_TRUE(!std::filesystem::exists(node.tmp / "queue" / "rejected") || std::filesystem::is_empty(node.tmp / "queue" / "rejected"));

    auto brain = start(brain_options());
    Node gone(brain->link_port());
    random_file(gone.tmp / "b.wav", 1000);
    auto item = *artifact_offer_item(*hash_file(gone.tmp / "b.wav"), gone.tmp / "b.wav");
    gone.push(item);
    std::filesystem::remove(gone.tmp / "b.wav");
    gone.run();
    ASSERT_TRUE(eventually([&] { return gone.queued() == 0; }));
    EXPECT_FALSE(std::filesystem::is_empty(gone.tmp / "queue" / "rejected"));
    EXPECT_EQ(count(brain->events(), "recv", "complete"), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Killed processes: the brain and the node tool as programs.

namespace {

struct Program {
    std::mutex m;
    std::vector<std::string> lines;
    // Last, so it goes first: its output thread, which fills `lines`, is joined before they are gone.
    std::optional<kv::process::Child> child;
};

std::unique_ptr<Program> launch(const std::string& name, std::vector<std::string> args, const std::filesystem::path& state) {
    auto p = std::make_unique<Program>();
    kv::process::Command cmd((kv::testing::bin_dir() / name).string());
    cmd.args = std::move(args);
    cmd.set_env("KORVANE_STATE_DIR", state.string());
    cmd.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    auto* raw = p.get();
    cmd.on_line = [raw](kv::process::Stream, std::string line) {
        std::lock_guard l(raw->m);
        raw->lines.push_back(std::move(line));
    };
    auto child = kv::process::Child::spawn(std::move(cmd));
    EXPECT_TRUE(child) << child.error().message();
    if (child) p->child.emplace(std::move(*child));
    return p;
}

std::vector<nlohmann::json> read_log(const std::filesystem::path& file) {
    std::vector<nlohmann::json> out;
    std::istringstream in(kv::testing::slurp(file));
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(j);
    }
    return out;
}

std::vector<std::string> brain_args(std::uint16_t port, const std::filesystem::path& dir, const std::string& log) {
    return {"--link-port", std::to_string(port), "--seed", encode_hex(seed_of(2)), "--trust", encode_hex(kNodeKey.public_key()),
            "--store", (dir / "brain").string(), "--log", (dir / log).string(), "--chunk-delay-ms", "50"};
}

std::uint16_t free_pair_of_ports() {
    auto b = TestBrain::start(brain_options());
    return b ? (*b)->link_port() : 0;
}

}  // namespace

TEST(LinkChannelKilled, TheBrainResumesFromWhatItHolds) {
    TempDir dir;
    auto port = free_pair_of_ports();
    auto brain = launch("korvane-test-brain", brain_args(port, dir.path(), "one.log"), dir.path());
    ASSERT_TRUE(eventually([&] { std::lock_guard l(brain->m); return !brain->lines.empty(); }));

    auto t = quick(50ms);
    t.silence_limit = 60s;  // the slowed brain answers pings only after the chunks queued before them
    Node node(port, t);
    auto data = random_file(node.tmp / "long.wav", 32 * kChunkSize + 1000);
    auto artifact = *hash_file(node.tmp / "long.wav");
    node.push(*artifact_offer_item(artifact, node.tmp / "long.wav"));
    node.run();
    ASSERT_TRUE(eventually([&] { return count(read_log(dir / "one.log"), "chunk") >= 3; }));
    brain->child->kill();
    auto held = std::filesystem::file_size(dir / "brain" / "artifacts" / artifact.sha256);
    ASSERT_LT(held, data.size());

    auto again = launch("korvane-test-brain", brain_args(port, dir.path(), "two.log"), dir.path());
    ASSERT_TRUE(eventually([&] { return node.queued() == 0; }, 60s));
    auto second = read_log(dir / "two.log");
    std::vector<std::uint64_t> offsets;
    for (const auto& e : second)
        if (e["ev"] == "chunk") offsets.push_back(e["offset"].get<std::uint64_t>());
    ASSERT_FALSE(offsets.empty());
    EXPECT_EQ(offsets.front(), held);
    for (auto o : offsets) EXPECT_GE(o, held);
    EXPECT_EQ(count(second, "recv", "complete"), 1u) << kv::testing::slurp(dir / "two.log");
    EXPECT_EQ(kv::testing::slurp(dir / "brain" / "artifacts" / artifact.sha256), data);
}

TEST(LinkChannelKilled, TheNodeToolPicksUpItsQueue) {
    TempDir dir;
    auto o = brain_options();
    o.chunk_delay_ms = 50;
    o.answers["ask"] = "да";
    auto brain = start(std::move(o));
    auto address = fmt::format("127.0.0.1:{}", brain->link_port());
    const std::vector<std::string> to_brain{"--brain", address, "--brain-key", encode_hex(kBrainKey.public_key())};
    auto with = [&](std::vector<std::string> more) {
        auto a = to_brain;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    auto state = dir / "state";
    kv::testing::spit(state / "secrets.env", "KORVANE_LINK_KEY=" + encode_hex(seed_of(1)) + "\n");

    auto data = random_file(dir / "long.wav", 32 * kChunkSize);
    auto sha = hash_file(dir / "long.wav")->sha256;
    auto offer = launch("korvane-linkctl", with({"offer", (dir / "long.wav").string()}), state);
    ASSERT_TRUE(eventually([&] { return count(brain->events(), "chunk") >= 2; }));
    offer->child->kill();
    ASSERT_FALSE(std::filesystem::is_empty(state / "queue"));

    // A request queued, then the tool killed before the brain is reached: the same id goes out later.
    auto elsewhere = free_pair_of_ports();
    auto request = launch("korvane-linkctl",
                          {"--brain", fmt::format("127.0.0.1:{}", elsewhere), "--brain-key", encode_hex(kBrainKey.public_key()),
                           "request", "ask", R"({"q":1})", "--wait", "60"},
                          state);
    std::string id;
    ASSERT_TRUE(eventually([&] {
        auto q = Queue::open(state / "queue");
        if (!q) return false;
        for (const Item& i : q->items())
            if (i.kind == "ask") id = i.id;
        return !id.empty();
    }));
    request->child->kill();

    auto run = kv::process::run([&] {
        kv::process::Command cmd((kv::testing::bin_dir() / "korvane-linkctl").string());
        cmd.args = with({"run", "--until-empty"});
        cmd.set_env("KORVANE_STATE_DIR", state.string());
        cmd.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        return cmd;
    }(), 120s);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.success()) << run->out << run->err;
    EXPECT_NE(run->out.find("подключаюсь\n"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find("онлайн, прямое по указанному адресу, "), std::string::npos) << run->out;
    EXPECT_EQ(brain->artifact(sha), data);
    auto events = brain->events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const nlohmann::json& e) {
        return e["ev"] == "recv" && e["msg"]["frame"] == "deliver" && e["msg"]["item"]["id"] == id;
    }));
}
