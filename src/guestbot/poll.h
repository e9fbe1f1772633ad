#pragma once
// The guest bot's spine: the long poll for updates and one worker thread per sender, so that a sender's updates
// are handled one at a time and in order while different senders are served in parallel.
//
//   auto bot = std::make_shared<GuestBot>(telegram_client(token), handler);
//   telegram_poll_loop(bot, host, [&] { return flag->load(); });
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/threads.h"
#include "telegram/bot_api.h"
#include "settings/people.h"

namespace kv {

// One item of a sender's queue: the guest list as it was when the update came, and the update as received; or a
// task the bot gives the sender's worker itself (a work taken up again after a restart), run in the update's place.
struct QueuedUpdate {
    std::vector<Person> people;
    json::Value update;
    std::function<void(const TelegramClient&)> task;
};

// What a worker does with one update; exceptions it throws are caught and end only that update.
using UpdateHandler = std::function<void(const TelegramClient&, const QueuedUpdate&)>;

// The outcome of the bot's last poll, kept for the screen: none yet, the Bot API reached, or why it was not.
class PollOutcome {
public:
    enum class Kind { waiting, reached, failed };
    struct View {
        Kind kind = Kind::waiting;
        std::string failure;  // failed: the poll's error text, the token masked
        bool operator==(const View&) const = default;
    };

    void reached();
    void failed(std::string text);
    View view() const;

private:
    mutable std::mutex m_;
    View v_;
};

// What the bot needs of the application: the guest list as it is now (read under the settings lock), and where
// it tells the outcome of each poll (none: told nowhere).
struct GuestBotHost {
    std::function<std::vector<Person>()> people;
    std::shared_ptr<PollOutcome> outcome;
};

// A sender's queue. Its worker closes it on exit, also when unwinding or after an idle time, so a later update
// makes a new one.
struct SenderQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<QueuedUpdate> items;
    bool closed = false;    // the worker has ended: nothing put here would be handled
    bool finished = false;  // the bot has stopped: the worker ends once the queue is empty

    // False (the item left in place) when the queue is closed.
    bool push(QueuedUpdate& item);
    // The next item; none once finished and empty, or once it stayed empty for `idle`: the queue is then closed
    // under the same lock, so an item pushed meanwhile is either taken or refused, never stranded.
    std::optional<QueuedUpdate> pop(std::chrono::milliseconds idle);
};

struct GuestBot {
    // The workers run under `stop` (by default the stop of the thread that makes the bot): once it is set, what
    // they wait on ends and they take no further item.
    GuestBot(TelegramClient c, UpdateHandler h, StopFlag stop = current_stop())
        : client(std::move(c)), handler(std::move(h)), stop(std::move(stop)) {}
    ~GuestBot();

    TelegramClient client;
    UpdateHandler handler;  // empty: updates are dropped
    StopFlag stop;          // null: the workers are never stopped

    // How long a worker waits for its sender's next item before it ends and lets its thread go.
    std::chrono::milliseconds worker_idle{std::chrono::seconds(60)};
    // Starts a worker's thread; empty: a plain std::thread. A std::system_error it throws drops that one item.
    std::function<std::thread(std::function<void()>)> start_thread;

    std::mutex senders_mutex;  // guards `senders` and `workers`
    std::map<std::string, std::shared_ptr<SenderQueue>> senders;
    std::vector<std::thread> workers;

    // Ends every worker once its queue is empty and waits for them. A work in flight finishes first, unless the
    // bot's stop is set: then it ends at its next wait and the items still queued are left.
    void finish_workers();
};

struct PollSettings {
    std::chrono::milliseconds after_failure{5000};  // the pause after a first failed poll, doubled after each next
    int long_poll_seconds = 50;
    // Of the last request, which confirms what was dispatched: it runs during the quit, so a slow Bot API may hold
    // the end of the application no longer than this.
    std::chrono::milliseconds confirm_timeout{1500};
    std::chrono::milliseconds after_failure_max{std::chrono::minutes(5)};  // how far the pause grows
};

// An id of the Bot API: an integer that fits 64 signed bits; none for anything else, a missing value included.
std::optional<std::int64_t> telegram_int(const json::Value* v);

// The sender of an update as decimal text: "callback_query"."from"."id", else "message"."from"."id", each only
// when an integer that fits 64 signed bits.
std::optional<std::string> update_sender(const json::Value& update);

// Hands the update to its sender's worker, starting one when there is none or its queue is closed. Never waits
// for a worker. False when the update has no usable sender or no thread could be started.
bool dispatch_update(const std::shared_ptr<GuestBot>& bot, std::vector<Person> people, json::Value update);
// Hands a task to the sender's worker in the same way, queued behind what the sender has already sent.
bool dispatch_task(const std::shared_ptr<GuestBot>& bot, const std::string& sender,
                   std::function<void(const TelegramClient&)> task);

// Polls until `stop` answers true (asked before every request; a long poll in flight is ended by the stop flag of
// the calling thread's StopScope). Only updates of senders on the guest list reach a worker; the others are only
// confirmed. A failed poll is the pause and the same offset, and one stderr line "гостевой бот: …" unless it
// failed as the one before (each outcome is also told to the host's `outcome`); the pause grows while polls keep failing and starts over after a good one. On the way
// out the offset reached is confirmed with one short request, then the workers are finished.
void telegram_poll_loop(const std::shared_ptr<GuestBot>& bot, const GuestBotHost& host,
                        const std::function<bool()>& stop, const PollSettings& settings = {});
// The same until the flag rises; the flag also ends the pause after a failed poll at once, where a bare test is
// asked only now and then.
void telegram_poll_loop(const std::shared_ptr<GuestBot>& bot, const GuestBotHost& host, const StopFlag& stop,
                        const PollSettings& settings = {});

}  // namespace kv
