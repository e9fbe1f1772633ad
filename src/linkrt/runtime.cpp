#include "linkrt/runtime.h"


#include <fmt/format.h>

#include "base/library_text.h"
#include "base/log.h"
#include "link/key.h"
#include "link/queue.h"
#include "linkrt/runtime_impl.h"
#include "settings/state.h"

namespace kv::linkrt {

using link::LinkChannel;
using link::LinkStatus;

link::LinkChannelTimings runtime_timings() {
    using std::chrono::seconds;
    link::LinkChannelTimings t;
    t.ping_every = seconds(10);
    t.silence_limit = seconds(25);
    t.attempt_timeout = seconds(15);
    t.backoff_base = seconds(1);
    t.backoff_cap = seconds(30);
    t.stable_after = seconds(30);
    return t;
}

LinkRuntime::LinkRuntime(std::shared_ptr<LinkHost> host, LinkOptions options)
    : host_(std::move(host)), options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

LinkRuntime::~LinkRuntime() {
    // The connection loop holds the channel, not the runtime; it ends with the channel's stop.
    auto slot = impl_->slot.blocking_lock();
    if (slot->channel) slot->channel->stop();
}

namespace {

struct Prepared {
    std::shared_ptr<LinkChannel> channel;
    std::vector<link::Route> routes;
    std::uint16_t port = 0;
    link::Bytes32 brain_key{};
};

// Steps that read files and may wait for the secret store: on the blocking pool. None: nothing to raise.
std::expected<std::optional<Prepared>, std::string> prepare(LinkHost& host, const link::LinkChannelTimings& timings) {
    auto trust = link::load_trust();
    if (!trust) return std::unexpected(trust.error().message());
    const link::Trusted* brain = trust->brain();
    if (!brain) return std::optional<Prepared>{};
    const Config config = host.config();
    auto routes = link::brain_routes(config);
    if (routes.empty()) return std::optional<Prepared>{};
    auto key = link::load_link_key();
    if (!key) return std::unexpected(key.error());
    link::Device own = link::own_device(config, key->public_key());
    auto queue = link::Queue::open(state_dir() / "queue");
    if (!queue) return std::unexpected(queue.error().message());
    Prepared p;
    p.brain_key = brain->key;
    p.channel = LinkChannel::make(std::move(*queue), std::move(*key), std::move(own), brain->key, timings);
    p.routes = std::move(routes);
    p.port = config.link_port;
    return std::optional<Prepared>(std::move(p));
}

}  // namespace

Task<std::expected<void, std::string>> LinkRuntime::raise() {
    // The slot stays locked until the new channel is in it, so two channels never run.
    auto slot = co_await impl_->slot.lock();
    if (slot->channel) co_return std::expected<void, std::string>{};
    auto job = [host = host_, timings = options_.timings] { return prepare(*host, timings); };
    std::expected<std::optional<Prepared>, std::string> prepared;
    try {
        auto op = spawn_blocking(std::move(job));
        prepared = co_await std::move(op);
    } catch (const std::exception& e) {
        prepared = std::unexpected(russian_library_text(e.what()));
    }
    if (!prepared) co_return std::unexpected(prepared.error());
    if (!*prepared) co_return std::expected<void, std::string>{};
    // A quit while the files were read: nothing is raised that no one would stop.
    if (quitting()) co_return std::expected<void, std::string>{};
    Prepared p = std::move(**prepared);
    slot->channel = p.channel;
    slot->brain_key = p.brain_key;
    impl_->set_live(p.channel);
    // A quit that came between the look above and the channel's arrival could not see it.
    if (quitting()) p.channel->stop();
    // Discovery through a copy of what it needs, never the runtime itself, which may go first.
    link::Rediscover rediscover = [options = options_, port = p.port] { return rediscover_routes(options, port); };
    link::OnDiscovered confirmed = [host = host_](const link::Route& route) { remember_brain_lan(*host, route.host); };
    slot->task = spawn(link::run_connection(std::move(p.routes), p.channel, std::move(rediscover), std::move(confirmed)),
                       "link");
    co_return std::expected<void, std::string>{};
}

Task<void> LinkRuntime::start() {
    auto raised = co_await raise();
    if (raised) co_return;
    const std::string line = fmt::format("канал связи не поднялся: {}", raised.error());
    if (options_.error_line) {
        options_.error_line(line);
    } else {
        log::warn("linkrt", line);
    }
}

Task<std::shared_ptr<LinkChannel>> LinkRuntime::channel() {
    auto slot = co_await impl_->slot.lock();
    co_return slot->channel;
}

bool LinkRuntime::is_online(const LinkChannel& channel) { return channel.status().kind == LinkStatus::Kind::Online; }

void LinkRuntime::quit() {
    impl_->quitting = true;
    std::shared_ptr<LinkChannel> live;
    {
        std::lock_guard l(impl_->live_m);
        live = impl_->live;
    }
    // Stopping the channel closes its connection and hands every waiter an empty slot at once.
    if (live) live->stop();
}

bool LinkRuntime::quitting() const { return impl_->quitting.load(); }

Task<std::shared_ptr<LinkChannel>> LinkRuntime::online_channel() {
    if (quitting()) co_return nullptr;
    auto c = co_await channel();
    if (!c || !is_online(*c)) co_return nullptr;
    co_return c;
}

Task<std::optional<std::string>> LinkRuntime::status_text() {
    auto slot = co_await impl_->slot.lock();
    if (!slot->channel) co_return std::nullopt;
    const std::string status = slot->channel->status().text();
    auto queue = co_await slot->channel->queue.lock();
    auto count = queue->count_text();
    if (!count) co_return status;
    co_return fmt::format("{}, {}", status, *count);
}

std::optional<std::vector<link::Route>> rediscover_routes(const LinkOptions& options, std::uint16_t port) {
    if (!options.discover) return std::nullopt;
    auto found = options.discover(options.discover_budget);
    if (!found || found->empty()) return std::nullopt;
    std::vector<link::Route> routes;
    for (const FoundBrain& b : *found) routes.push_back(link::Route::make(b.host, port, link::RouteKind::Lan));
    return routes;
}

void remember_brain_lan(LinkHost& host, const std::string& address) {
    // Under the settings lock and through the record in memory, so the next settings save keeps it.
    (void)host.update_config([&](Config& c) {
        if (c.brain_lan == address) return false;
        c.brain_lan = address;
        return true;
    });
}

std::optional<std::vector<link::Route>> LinkRuntime::rediscover_lan_route(std::uint16_t port) {
    return rediscover_routes(options_, port);
}

bool is_paired() {
    auto trust = link::load_trust();
    return trust && trust->brain() != nullptr;
}

json::Json device_view(const link::Trusted& t) {
    json::Json j = json::Json::object();
    j["name"] = t.name;
    j["fingerprint"] = link::fingerprint(t);
    j["role"] = t.role == link::DeviceRole::Node ? "node" : "brain";
    j["paired_at"] = t.paired_at;
    return j;
}

json::Json device_views(const link::Trust& trust) {
    json::Json list = json::Json::array();
    for (const link::Trusted& t : trust.devices) list.push_back(device_view(t));
    return list;
}

Task<std::expected<json::Json, std::string>> LinkRuntime::view() {
    auto op = spawn_blocking([] { return link::load_trust(); });
    auto trust = co_await std::move(op);
    if (!trust) co_return std::unexpected(trust.error().message());
    auto status = co_await status_text();
    auto rest = spawn_blocking([host = host_] { return std::pair{host->config(), link::link_key_present()}; });
    auto [config, has_key] = co_await std::move(rest);
    json::Json v = json::Json::object();
    const link::Trusted* brain = trust->brain();
    v["brain"] = brain ? device_view(*brain) : json::Json(nullptr);
    v["devices"] = device_views(*trust);
    if (config.brain_lan) v["address"] = *config.brain_lan;
    else if (config.brain_manual) v["address"] = *config.brain_manual;
    else v["address"] = nullptr;
    v["status"] = status ? json::Json(*status) : json::Json(nullptr);
    v["has_key"] = has_key;
    co_return v;
}

Task<std::expected<json::Json, std::string>> LinkRuntime::discover() {
    DiscoverResult found;
    try {
        auto op = spawn_blocking([d = options_.discover, budget = options_.discover_budget] { return d(budget); });
        found = co_await std::move(op);
    } catch (const std::exception& e) {
        co_return std::unexpected(russian_library_text(e.what()));
    }
    if (!found) co_return std::unexpected(found.error());
    co_return to_json(*found);
}

Task<std::expected<json::Json, std::string>> LinkRuntime::revoke(std::string fingerprint) {
    // One writer of the trust list at a time: a pairing never overwrites a removal.
    auto pairing = co_await impl_->pairing.lock();
    auto op = spawn_blocking([fingerprint]() -> std::expected<link::Trust, std::string> {
        auto trust = link::load_trust();
        if (!trust) return std::unexpected(trust.error().message());
        if (!trust->revoke(fingerprint)) return std::unexpected(fmt::format("такого устройства в списке нет: {}", fingerprint));
        if (auto saved = link::save_trust(*trust); !saved) return std::unexpected(saved.error().message());
        return std::move(*trust);
    });
    auto trust = co_await std::move(op);
    if (!trust) co_return std::unexpected(trust.error());
    co_await impl_->drop_untrusted(*trust);
    co_return device_views(*trust);
}

Task<void> LinkRuntime::Impl::drop_untrusted(const link::Trust& trust) {
    auto s = co_await slot.lock();
    if (!s->channel) co_return;
    const link::Trusted* brain = trust.brain();
    if (brain && brain->key == s->brain_key) co_return;
    // The outbox stays on disk for the next brain; only the connection to this one ends.
    s->channel->stop();
    s->channel.reset();
    s->task = {};
    set_live(nullptr);
}

Task<AsyncMutex::Guard> LinkRuntime::pairing_lock() { co_return co_await impl_->pairing.lock(); }

Task<json::Json> LinkRuntime::components() {
    auto c = co_await channel();
    if (!c || quitting()) co_return json::Json(nullptr);
    auto value = co_await c->state("components");
    if (!value) co_return json::Json(nullptr);
    co_return json::Json(*value);
}

}  // namespace kv::linkrt
