#include "guestbot/poll.h"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/threads.h"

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

void guest_chat_thread(std::shared_ptr<GuestBot> bot, std::shared_ptr<SenderQueue> queue) {
    CloseOnExit guard{*queue};
    // Paid waits, slot waits and transfers beneath end as soon as the bot is stopped.
    StopScope scope(bot->stop);
    while (auto item = queue->pop()) {
        // Once the bot is stopped nothing more is begun: a work started now would pay and be cut off at once.
        if (stop_requested()) break;
        if (!item->task && !bot->handler) continue;
        try {
            if (item->task) item->task(bot->client);
            else bot->handler(bot->client, *item);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "гостевой бот: %s\n", mask_bot_token(e.what()).c_str());
        } catch (...) {
            std::fprintf(stderr, "гостевой бот: сбой при разборе сообщения\n");
        }
    }
}

// Sleeps for the pause in short steps, so a stop is never kept waiting by it.
void pause_unless_stopped(std::chrono::milliseconds pause, const std::function<bool()>& stop) {
    const auto step = std::chrono::milliseconds(100);
    while (pause.count() > 0 && !stop()) {
        auto now = std::min(pause, step);
        std::this_thread::sleep_for(now);
        pause -= now;
    }
}

}  // namespace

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

std::optional<QueuedUpdate> SenderQueue::pop() {
    std::unique_lock l(mutex);
    wake.wait(l, [&] { return !items.empty() || finished; });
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
        bot->workers.emplace_back(guest_chat_thread, bot, queue);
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

void telegram_poll_loop(const std::shared_ptr<GuestBot>& bot, const GuestBotHost& host,
                        const std::function<bool()>& stop, const PollSettings& settings) {
    std::int64_t offset = 0;
    bool dispatched = false;
    bool worker_failed = false;
    while (!worker_failed && !stop()) {
        auto updates = get_updates(bot->client, offset, settings.long_poll_seconds);
        if (!updates) {
            std::fprintf(stderr, "%s\n", mask_bot_token(fmt::format("гостевой бот: {}", updates.error())).c_str());
            pause_unless_stopped(settings.after_failure, stop);
            continue;
        }
        for (json::Value& update : *updates) {
            std::int64_t candidate = offset;
            if (update.is_object())
                if (auto id = telegram_int(update.find("update_id"))) candidate = *id;
            auto people = host.people ? host.people() : std::vector<Person>{};
            bool has_sender = update_sender(update).has_value();
            if (!dispatch_update(bot, std::move(people), std::move(update)) && has_sender) worker_failed = true;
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

}  // namespace kv
