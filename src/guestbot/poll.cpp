#include "guestbot/poll.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "base/threads.h"
#include "guestbot/access.h"

namespace kv {

namespace {

std::optional<std::int64_t> from_id(const json::Value& update, std::string_view kind) {
    const json::Value* part = update.find(kind);
    if (!part || !part->is_object()) return std::nullopt;
    const json::Value* from = part->find("from");
    if (!from || !from->is_object()) return std::nullopt;
    return telegram_int(from->find("id"));
}

// Closes the queue when the worker leaves, however it leaves.
struct CloseOnExit {
    SenderQueue& q;
    ~CloseOnExit() {
        std::lock_guard l(q.mutex);
        q.closed = true;
    }
};

void run_queue(GuestBot& bot, SenderQueue& queue, std::chrono::milliseconds idle) {
    while (auto item = queue.pop(idle)) {
        // Once the bot is stopped nothing more is begun: a work started now would pay and be cut off at once.
        if (stop_requested()) break;
        if (!item->task && !bot.handler) continue;
        try {
            if (item->task) item->task(bot.client);
            else bot.handler(bot.client, *item);
        } catch (const std::exception& e) {
            log::warn("guestbot", fmt::format("гостевой бот: {}", mask_bot_token(e.what())));
        } catch (...) {
            log::warn("guestbot", "гостевой бот: сбой при разборе сообщения");
        }
    }
}

// An idle worker lets go of its sender's entry and of its own thread, unless the bot is finishing the workers and
// has taken them already: then it is joined there.
void leave_idle(GuestBot& bot, const std::string& sender, const std::shared_ptr<SenderQueue>& queue) {
    std::lock_guard l(bot.senders_mutex);
    auto at = bot.senders.find(sender);
    if (at != bot.senders.end() && at->second == queue) bot.senders.erase(at);
    const auto me = std::this_thread::get_id();
    for (auto t = bot.workers.begin(); t != bot.workers.end(); ++t)
        if (t->get_id() == me) {
            t->detach();
            bot.workers.erase(t);
            break;
        }
}

void guest_chat_thread(std::shared_ptr<GuestBot> bot, std::string sender, std::shared_ptr<SenderQueue> queue,
                       std::chrono::milliseconds idle) {
    {
        CloseOnExit guard{*queue};
        // Paid waits, slot waits and transfers beneath end as soon as the bot is stopped.
        StopScope scope(bot->stop);
        run_queue(*bot, *queue, idle);
    }
    leave_idle(*bot, sender, queue);
}

}  // namespace

void PollOutcome::reached() {
    std::lock_guard l(m_);
    v_ = View{Kind::reached, {}};
}

void PollOutcome::failed(std::string text) {
    std::lock_guard l(m_);
    v_ = View{Kind::failed, std::move(text)};
}

PollOutcome::View PollOutcome::view() const {
    std::lock_guard l(m_);
    return v_;
}

std::optional<std::int64_t> telegram_int(const json::Value* v) {
    if (!v) return std::nullopt;
    if (v->kind == json::Value::Kind::Int) return v->int_value;
    if (v->kind == json::Value::Kind::Uint && v->uint_value <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->uint_value);
    return std::nullopt;
}

bool SenderQueue::push(QueuedUpdate& item) {
    {
        std::lock_guard l(mutex);
        if (closed) return false;
        items.push_back(std::move(item));
    }
    wake.notify_one();
    return true;
}

std::optional<QueuedUpdate> SenderQueue::pop(std::chrono::milliseconds idle) {
    std::unique_lock l(mutex);
    if (!wake.wait_for(l, idle, [&] { return !items.empty() || finished; })) {
        // Closed while still holding the lock: a push after this is refused and starts a new worker.
        closed = true;
        return std::nullopt;
    }
    if (items.empty()) return std::nullopt;
    QueuedUpdate item = std::move(items.front());
    items.pop_front();
    return item;
}

GuestBot::~GuestBot() {
    // Only reached once every worker has let go of its handle; the threads are then ended or about to be.
    for (std::thread& t : workers)
        if (t.joinable()) t.detach();
}

void GuestBot::finish_workers() {
    std::vector<std::thread> ending;
    {
        std::lock_guard l(senders_mutex);
        for (auto& [id, q] : senders) {
            {
                std::lock_guard ql(q->mutex);
                q->finished = true;
            }
            q->wake.notify_all();
        }
        senders.clear();
        ending.swap(workers);
    }
    for (std::thread& t : ending)
        if (t.joinable()) t.join();
}

std::optional<std::string> update_sender(const json::Value& update) {
    if (!update.is_object()) return std::nullopt;
    auto id = from_id(update, "callback_query");
    if (!id) id = from_id(update, "message");
    if (!id) return std::nullopt;
    return std::to_string(*id);
}

namespace {

bool dispatch_item(const std::shared_ptr<GuestBot>& bot, const std::string& sender, QueuedUpdate item) {
    std::lock_guard l(bot->senders_mutex);
    auto at = bot->senders.find(sender);
    if (at != bot->senders.end() && at->second->push(item)) return true;
    auto queue = std::make_shared<SenderQueue>();
    queue->push(item);
    try {
        std::function<void()> body = [bot, sender, queue, idle = bot->worker_idle] {
            guest_chat_thread(bot, sender, queue, idle);
        };
        bot->workers.push_back(bot->start_thread ? bot->start_thread(std::move(body)) : std::thread(std::move(body)));
    } catch (const std::system_error&) {
        return false;
    }
    bot->senders[sender] = std::move(queue);
    return true;
}

}  // namespace

bool dispatch_update(const std::shared_ptr<GuestBot>& bot, std::vector<Person> people, json::Value update) {
    auto sender = update_sender(update);
    if (!sender) return false;
    return dispatch_item(bot, *sender, QueuedUpdate{std::move(people), std::move(update), {}});
}

bool dispatch_task(const std::shared_ptr<GuestBot>& bot, const std::string& sender,
                   std::function<void(const TelegramClient&)> task) {
    if (!task) return false;
    return dispatch_item(bot, sender, QueuedUpdate{{}, json::Value{}, std::move(task)});
}

namespace {

void poll_loop(const std::shared_ptr<GuestBot>& bot, const GuestBotHost& host, const std::function<bool()>& stop,
               const std::function<void(std::chrono::milliseconds)>& pause_for, const PollSettings& settings) {
    std::int64_t offset = 0;
    bool dispatched = false;
    // While polls fail: the last line printed, so a failure repeated adds none, and the pause, which grows.
    std::string last_failure;
    auto pause = settings.after_failure;
    while (!stop()) {
        auto updates = get_updates(bot->client, offset, settings.long_poll_seconds);
        if (!updates) {
            std::string line = mask_bot_token(fmt::format("гостевой бот: {}", updates.error()));
            if (line != last_failure) log::warn("guestbot", line);
            // A poll the stop cut off says nothing about the Bot API.
            if (host.outcome && !stop_requested()) host.outcome->failed(mask_bot_token(updates.error()));
            last_failure = std::move(line);
            pause_for(pause);
            pause = std::min(pause * 2, std::max(settings.after_failure_max, settings.after_failure));
            continue;
        }
        last_failure.clear();
        pause = settings.after_failure;
        if (host.outcome) host.outcome->reached();
        for (json::Value& update : *updates) {
            std::int64_t candidate = offset;
            if (update.is_object())
                if (auto id = telegram_int(update.find("update_id"))) candidate = *id;
            auto people = host.people ? host.people() : std::vector<Person>{};
            // A stranger costs nothing: no worker, no request; the update is only confirmed.
            if (auto sender = update_sender(update); sender && is_listed(people, *sender) &&
                                                     !dispatch_update(bot, std::move(people), std::move(update)))
                log::warn("guestbot", fmt::format("гостевой бот: не удалось начать обработку сообщения от {} — оно пропущено",
                                                  *sender));
            offset = candidate == std::numeric_limits<std::int64_t>::max() ? candidate : candidate + 1;
            dispatched = true;
        }
    }
    // Confirms what this run dispatched, so a restarted bot neither answers it again nor starts a second work.
    if (dispatched) {
        auto quick = http_client(settings.confirm_timeout);
        if (quick) {
            StopScope unstoppable(nullptr);
            (void)get_updates(TelegramClient{bot->client.token, std::move(*quick)}, offset, 0);
        }
    }
    bot->finish_workers();
}

}  // namespace

void telegram_poll_loop(const std::shared_ptr<GuestBot>& bot, const GuestBotHost& host,
                        const std::function<bool()>& stop, const PollSettings& settings) {
    poll_loop(bot, host, stop, [&](std::chrono::milliseconds pause) { (void)sleep_unless(pause, stop); }, settings);
}

void telegram_poll_loop(const std::shared_ptr<GuestBot>& bot, const GuestBotHost& host, const StopFlag& stop,
                        const PollSettings& settings) {
    poll_loop(
        bot, host, [&] { return stop && stop->load(); },
        [&](std::chrono::milliseconds pause) { (void)sleep_unless(pause, stop); }, settings);
}

}  // namespace kv
