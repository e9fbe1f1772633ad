#include "link/channel.h"

#include <boost/asio/this_coro.hpp>

#include "base/library_text.h"

namespace kv::link {

std::string LinkStatus::text() const {
    switch (kind) {
        case Kind::Connecting: return "подключаюсь";
        case Kind::Online: return fmt::format("онлайн, {}", route_label(online));
        case Kind::Reconnecting: {
            if (device_refused()) return std::string(kDeviceRefusedLine);
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
            // The reason is often Asio's or OpenSSL's own English text; the status line is read in Russian.
            return fmt::format("переподключаюсь через {} с: {}", secs < 1 ? 1 : secs, russian_library_text(reason));
        }
        case Kind::Offline: return fmt::format("офлайн: {}", russian_library_text(reason));
    }
    return {};
}

Duration Backoff::next_delay() {
    const std::uint32_t n = std::min<std::uint32_t>(count, 16);
    const auto base = timings.backoff_base.count();
    const auto factor = static_cast<Duration::rep>(1) << n;
    Duration delay = base > std::numeric_limits<Duration::rep>::max() / factor ? Duration::max() : Duration(base * factor);
    if (timings.backoff_cap < delay) delay = timings.backoff_cap;
    ++count;
    return delay;
}

std::string state_key(std::string_view what) { return fmt::format("{}state:{}", '\0', what); }
std::string cmd_key(std::string_view id, std::string_view action) { return fmt::format("{}cmd:{}:{}", '\0', id, action); }

std::pair<std::uint64_t, ReplySlot::Receiver> WaiterTable::add(const std::string& key) {
    auto [tx, rx] = ReplySlot::make();
    std::lock_guard l(m_);
    // Waiters whose caller gave up without removing its entry would otherwise pile up.
    prune_locked();
    auto entry = next_++;
    waiters_[key].emplace_back(entry, std::move(tx));
    return {entry, std::move(rx)};
}

void WaiterTable::remove(const std::string& key, std::uint64_t entry) {
    std::lock_guard l(m_);
    auto it = waiters_.find(key);
    if (it == waiters_.end()) return;
    it->second.remove_if([&](const auto& w) { return w.first == entry; });
    if (it->second.empty()) waiters_.erase(it);
}

std::size_t WaiterTable::deliver(const std::string& key, const std::string& reply) {
    std::list<std::pair<std::uint64_t, ReplySlot::Sender>> taken;
    {
        std::lock_guard l(m_);
        auto it = waiters_.find(key);
        if (it == waiters_.end()) return 0;
        taken = std::move(it->second);
        waiters_.erase(it);
    }
    std::size_t reached = 0;
    for (auto& [entry, tx] : taken) reached += tx.send(reply) ? 1 : 0;
    return reached;
}

std::size_t WaiterTable::size() const {
    std::lock_guard l(m_);
    std::size_t n = 0;
    for (const auto& [k, list] : waiters_) n += list.size();
    return n;
}

void WaiterTable::release_all() {
    std::map<std::string, std::list<std::pair<std::uint64_t, ReplySlot::Sender>>> taken;
    {
        std::lock_guard l(m_);
        taken.swap(waiters_);
    }
}

void WaiterTable::prune_locked() {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        it->second.remove_if([](const auto& w) { return !w.second.receiver_alive(); });
        it = it->second.empty() ? waiters_.erase(it) : std::next(it);
    }
}

LinkChannel::LinkChannel(Queue q, LinkKey key, Device device, Bytes32 brain_key, LinkChannelTimings timings)
    : queue(std::move(q)), identity_{std::move(device), std::move(key), brain_key}, timings_(timings) {}

std::shared_ptr<LinkChannel> LinkChannel::make(Queue queue, LinkKey key, Device device, Bytes32 brain_key,
                                               LinkChannelTimings timings) {
    return std::make_shared<LinkChannel>(std::move(queue), std::move(key), std::move(device), brain_key, timings);
}

void LinkChannel::set_live(std::function<void()> close) {
    std::unique_lock l(live_m_);
    close_live_ = std::move(close);
    // A stop that came first closes what it could not see.
    if (stopped_ && close_live_) {
        auto c = close_live_;
        l.unlock();
        c();
    }
}

void LinkChannel::stop() {
    if (stopped_.exchange(true)) return;
    std::function<void()> close;
    {
        std::lock_guard l(live_m_);
        close = close_live_;
    }
    if (close) close();
    waiters.release_all();
    wake.notify_one();
    stop_signal_.notify_waiters();
    stop_signal_.notify_one();
}

Task<bool> LinkChannel::sleep_unless_stopped(Duration d) {
    if (stopped()) co_return true;
    auto op = timeout_void(d, stop_signal_.notified());
    bool woken = co_await std::move(op);
    co_return woken || stopped();
}

Task<QueueResult<PushOutcome>> LinkChannel::enqueue(Item item) {
    QueueResult<PushOutcome> pushed;
    {
        auto q = co_await queue.lock();
        pushed = q->push(std::move(item), std::chrono::system_clock::now());
    }
    if (pushed) wake.notify_one();
    co_return pushed;
}

Task<QueueResult<ReplySlot::Receiver>> LinkChannel::request(std::string kind, nlohmann::json payload) {
    return request(new_item(std::move(kind), ItemClass::Durable, std::move(payload)));
}

Task<QueueResult<ReplySlot::Receiver>> LinkChannel::request(Item item) {
    auto [entry, rx] = waiters.add(item.id);
    const std::string id = item.id;
    QueueResult<PushOutcome> pushed;
    {
        auto q = co_await queue.lock();
        pushed = q->push(std::move(item), std::chrono::system_clock::now());
    }
    if (!pushed) {
        waiters.remove(id, entry);
        co_return std::unexpected(pushed.error());
    }
    wake.notify_one();
    co_return std::move(rx);
}

QueueResult<ReplySlot::Receiver> LinkChannel::request_blocking(std::string kind, nlohmann::json payload) {
    return block_on(request(std::move(kind), std::move(payload)));
}

Task<std::optional<std::string>> LinkChannel::ask_live(std::string key, Frame frame, Duration limit) {
    if (status().kind != LinkStatus::Kind::Online) co_return std::nullopt;
    auto [entry, rx] = waiters.add(key);
    {
        auto out = co_await outbox.lock();
        out->push_back(std::move(frame));
    }
    wake.notify_one();
    auto wait = rx.recv();
    auto got = co_await timeout(limit, std::move(wait));
    // Only this caller's own entry: another one waiting under the same key keeps its place.
    waiters.remove(key, entry);
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
}

Task<std::optional<nlohmann::json>> LinkChannel::state(std::string what) {
    Frame frame{Frame::State{what}};
    auto reply = co_await ask_live(state_key(what), std::move(frame), timings_.state_wait);
    if (!reply) co_return std::nullopt;
    co_return parse_brain_json(*reply);
}

Task<std::optional<std::string>> LinkChannel::command(std::string id, std::string action) {
    Frame frame{Frame::Command{id, action}};
    auto key = cmd_key(id, action);
    co_return co_await ask_live(std::move(key), std::move(frame), timings_.command_wait);
}

namespace {

// Refusals that say the host is some other machine, not the paired brain being away.
bool is_wrong_brain(std::string_view reason) {
    return reason == kNotEd25519 || reason == kNotPinnedBrain || reason == kNotPairedBrain;
}

bool has_route(const std::vector<Route>& routes, const Route& r) {
    return std::find(routes.begin(), routes.end(), r) != routes.end();
}

}  // namespace

Task<void> run_connection(std::vector<Route> routes, std::shared_ptr<LinkChannel> channel, Rediscover rediscover,
                          OnDiscovered confirmed) {
    Backoff backoff{channel->timings()};
    const auto& t = channel->timings();
    // The configured routes are never given up: discovery only adds routes beside them, so the paired brain is
    // found again at its own address whatever else announces itself meanwhile.
    const std::vector<Route> configured = std::move(routes);
    std::vector<Route> discovered;
    std::optional<Route> refused;  // the route of a wrong brain, passed over in the next attempt
    std::string refusal;           // what that brain was refused for
    while (!channel->stopped()) {
        // A refused device stays said while it is tried again: a flash of «подключаюсь» would read as hope.
        if (!channel->status().device_refused()) channel->set_status(LinkStatus::connecting());
        const auto started = std::chrono::steady_clock::now();
        std::vector<Route> candidates;
        bool passed_over = false;
        for (const std::vector<Route>* list : {&configured, static_cast<const std::vector<Route>*>(&discovered)})
            for (const Route& r : *list) {
                if (r == refused) passed_over = true;
                else if (!has_route(candidates, r)) candidates.push_back(r);
            }
        refused.reset();
        // Kept for this attempt only: when no other route answers, the wrong brain is still the news.
        const std::string passed_over_for = passed_over ? std::exchange(refusal, {}) : std::string();
        refusal.clear();
        std::optional<ChosenRoute> chosen;
        try {
            auto job = [copy = std::move(candidates)] { return pick_route(copy); };
            auto op = spawn_blocking(std::move(job));
            chosen = co_await std::move(op);
        } catch (const std::exception&) {
            chosen.reset();
        }
        std::string reason;
        if (channel->stopped()) break;
        if (chosen) {
            auto conn = co_await make_connection();
            channel->set_live(conn.closer());
            auto connected = co_await connect_brain_within(conn, chosen->route, channel->identity(), t.attempt_timeout);
            if (!connected) {
                reason = connected.error();
                if (is_wrong_brain(reason)) {
                    refused = chosen->route;
                    refusal = reason;
                    std::erase(discovered, chosen->route);
                }
            } else if (channel->stopped()) {
                break;
            } else {
                // A discovered address is remembered only once the paired brain proved itself there, and before
                // the link shows online, so whoever sees it online on that address finds the address saved.
                if (confirmed && !has_route(configured, chosen->route)) {
                    try {
                        auto op = spawn_blocking([&confirmed, route = chosen->route] { confirmed(route); });
                        co_await std::move(op);
                    } catch (const std::exception&) {
                    }
                }
                channel->set_status(LinkStatus::make_online(*chosen));
                reason = co_await run_session(conn, *channel);
                if (reason.empty()) reason = std::string(kBrainClosed);
            }
            channel->set_live({});
        }
        if (std::chrono::steady_clock::now() - started >= t.stable_after) backoff.count = 0;
        const Duration delay = backoff.next_delay();
        if ((!chosen || refused) && rediscover) {
            std::optional<std::vector<Route>> found;
            try {
                auto op = spawn_blocking(rediscover);
                found = co_await std::move(op);
            } catch (const std::exception&) {
                found.reset();
            }
            if (found && !found->empty()) {
                discovered.clear();
                for (Route& r : *found)
                    if (!has_route(configured, r) && !has_route(discovered, r)) discovered.push_back(std::move(r));
            }
        }
        if (!chosen && !passed_over_for.empty()) {
            // The route passed over still holds the wrong brain as far as we know: say that, not "no route", so
            // the warning does not flicker away every other attempt.
            channel->set_status(LinkStatus::reconnecting(passed_over_for, delay));
        } else if (!chosen) {
            channel->set_status(LinkStatus::offline(std::string(kNoRoute)));
        } else {
            channel->set_status(LinkStatus::reconnecting(reason, delay));
        }
        if (co_await channel->sleep_unless_stopped(delay)) break;
    }
    channel->set_status(LinkStatus::offline(std::string(kChannelStopped)));
}

}  // namespace kv::link
