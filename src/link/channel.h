#pragma once
// The node's one long-lived connection point to its paired brain: the durable queue, the frames to send ahead
// of it, the waiters for replies, the published status, and the loop that keeps a session running.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "link/connection.h"
#include "link/frame.h"
#include "link/key.h"
#include "link/queue.h"

namespace kv::link {

struct LinkChannelTimings {
    Duration ping_every = std::chrono::seconds(10);
    Duration silence_limit = std::chrono::seconds(25);
    Duration attempt_timeout = std::chrono::seconds(15);
    Duration backoff_base = std::chrono::seconds(1);
    Duration backoff_cap = std::chrono::seconds(30);
    Duration stable_after = std::chrono::seconds(30);
    // How long a state query and a command wait for their answer.
    Duration state_wait = std::chrono::seconds(5);
    Duration command_wait = std::chrono::seconds(10);
};

struct LinkStatus {
    enum class Kind { Connecting, Online, Reconnecting, Offline };
    Kind kind = Kind::Connecting;
    ChosenRoute online;   // Online
    std::string reason;   // Reconnecting, Offline
    Duration delay{};     // Reconnecting

    static LinkStatus connecting() { return {}; }
    static LinkStatus make_online(ChosenRoute r) { return {Kind::Online, std::move(r), {}, {}}; }
    static LinkStatus reconnecting(std::string reason, Duration delay) { return {Kind::Reconnecting, {}, std::move(reason), delay}; }
    static LinkStatus offline(std::string reason) { return {Kind::Offline, {}, std::move(reason), {}}; }
    // The brain refused this device: the link is tried again all the same, but only a new pairing helps.
    bool device_refused() const { return kind == Kind::Reconnecting && reason == kDeviceRefused; }
    // "подключаюсь", "онлайн, …", "переподключаюсь через N с: …", "офлайн: …"; for a refused device the way out,
    // kDeviceRefusedLine, in place of a reconnect that would never help.
    std::string text() const;
    bool operator==(const LinkStatus&) const = default;
};

// The retry delay: base × 2^min(count, 16), at most the cap; each call counts one more failure.
struct Backoff {
    LinkChannelTimings timings;
    std::uint32_t count = 0;
    Duration next_delay();
};

inline constexpr std::string_view kNoRoute = "мозг недоступен ни одним путём";
inline constexpr std::string_view kDeviceRefusedLine =
    "мак не знает это устройство — нажмите «Отозвать» и сопрягите заново с новым кодом";
inline constexpr std::string_view kBrainClosed = "мозг закрыл соединение";
inline constexpr std::string_view kChannelStopped = "канал остановлен";

// Keys of the waiter table: a request's item id as it is; these two for state queries and commands.
std::string state_key(std::string_view what);
std::string cmd_key(std::string_view id, std::string_view action);

using ReplySlot = Oneshot<std::string>;
using AnswerPartEvent = std::pair<std::string, std::string>;  // request id, part text

// Who waits for which reply. Every caller has an entry of its own, so callers under one key never cancel each
// other: a reply goes to all of them.
class WaiterTable {
public:
    // A fresh entry under the key; its number lets the caller remove exactly it.
    std::pair<std::uint64_t, ReplySlot::Receiver> add(const std::string& key);
    void remove(const std::string& key, std::uint64_t entry);
    // Hands the reply to every live waiter under the key and removes them all; the number reached.
    std::size_t deliver(const std::string& key, const std::string& reply);
    std::size_t size() const;
    // Drops every entry: each waiter sees its slot close without a value.
    void release_all();

private:
    void prune_locked();
    mutable std::mutex m_;
    std::map<std::string, std::list<std::pair<std::uint64_t, ReplySlot::Sender>>> waiters_;
    std::uint64_t next_ = 1;
};

class LinkChannel {
public:
    LinkChannel(Queue queue, LinkKey key, Device device, Bytes32 brain_key, LinkChannelTimings timings);
    static std::shared_ptr<LinkChannel> make(Queue queue, LinkKey key, Device device, Bytes32 brain_key,
                                             LinkChannelTimings timings = {});

    void set_status(LinkStatus status) { status_.send(std::move(status)); }
    LinkStatus status() const { return status_.borrow(); }
    Watch<LinkStatus>::Receiver status_receiver() const { return status_.subscribe(); }
    Broadcast<AnswerPartEvent>::Receiver subscribe() const { return answers_.subscribe(); }

    // Queues an item nobody waits an answer for; wakes the session when the push went through.
    Task<QueueResult<PushOutcome>> enqueue(Item item);
    // A durable request: its waiter is registered before the item is queued. No time limit of its own: the
    // caller waits on the receiver as long as it likes and gives up by dropping it.
    Task<QueueResult<ReplySlot::Receiver>> request(std::string kind, nlohmann::json payload);
    // The same for an item the caller made, so it knows the id its answer parts carry.
    Task<QueueResult<ReplySlot::Receiver>> request(Item item);
    // The same for a plain thread that waits blocking.
    QueueResult<ReplySlot::Receiver> request_blocking(std::string kind, nlohmann::json payload);
    // Over the live connection only: none when not online, on no answer within state_wait, or a reply that is
    // no JSON.
    Task<std::optional<nlohmann::json>> state(std::string what);
    // A command for the brain: the error text ("" on success), or none when not online or unanswered within
    // command_wait.
    Task<std::optional<std::string>> command(std::string id, std::string action);

    // Ends the connection loop and closes its live connection, whatever it waits on; waiters see their slots
    // close. For a channel whose brain is no longer trusted. Cannot be undone.
    void stop();
    // The connection loop's current connection, closed by stop(); an empty function when there is none.
    void set_live(std::function<void()> close);
    bool stopped() const { return stopped_.load(); }
    // Sleeps for the time or until stop(); true when stopped.
    Task<bool> sleep_unless_stopped(Duration d);

    const LinkIdentity& identity() const { return identity_; }
    const LinkChannelTimings& timings() const { return timings_; }

    // Shared with the session.
    AsyncLocked<Queue> queue;
    AsyncLocked<std::vector<Frame>> outbox;
    WaiterTable waiters;
    Notify wake;
    void send_answer_part(AnswerPartEvent part) { answers_.send(std::move(part)); }

private:
    Task<std::optional<std::string>> ask_live(std::string key, Frame frame, Duration limit);

    LinkIdentity identity_;
    LinkChannelTimings timings_;
    Broadcast<AnswerPartEvent> answers_{256};
    Watch<LinkStatus> status_{LinkStatus::connecting()};
    std::atomic<bool> stopped_{false};
    Notify stop_signal_;
    std::mutex live_m_;
    std::function<void()> close_live_;
};

// One session on an open connection: runs until the connection is no longer usable and returns why.
Task<std::string> run_session(BrainConnection& conn, LinkChannel& channel);

using Rediscover = std::function<std::optional<std::vector<Route>>()>;
// Told, on the blocking pool, of a discovered route on which the paired brain has just proved itself.
using OnDiscovered = std::function<void(const Route&)>;
// The connection loop: route choice, connect, session, back-off, until the channel is stopped. Routes found by
// `rediscover` (after no route answered, or a wrong brain did) are tried after the given ones, never in their
// place.
Task<void> run_connection(std::vector<Route> routes, std::shared_ptr<LinkChannel> channel, Rediscover rediscover,
                          OnDiscovered confirmed = {});

}  // namespace kv::link
