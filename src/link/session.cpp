// One session on an open connection. A reader task feeds the hub with every message as it arrives and a waker
// task turns the channel's wake-ups into hub events, so a turn never races two receives against each other: a
// receive that completed is always kept. The silence check is a task of its own that closes the socket beneath
// everything, so a brain that stops reading cannot hold a send, and the session with it, for ever.
#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/library_text.h"
#include "link/channel.h"
#include "link/connection_impl.h"
#include "link/upload.h"

namespace kv::link {

namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct Incoming {
    enum class Kind { Text, Other, Ended, Failed } kind = Kind::Other;
    std::string data;  // Text: the message; Failed: the error's text
};

struct Hub {
    std::deque<Incoming> messages;
    bool woke = false;
    Clock::time_point last_heard = Clock::now();
    Signal signal;
    asio::cancellation_signal stop_waker;
    asio::cancellation_signal stop_watch;
    std::optional<std::string> silenced;  // why the silence check closed the connection
};

Task<void> read_messages(std::shared_ptr<BrainConnection::Impl> c, std::shared_ptr<Hub> hub) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        error_code ec;
        co_await c->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            bool ended = c->closed || is_connection_end(ec);
            hub->messages.push_back({ended ? Incoming::Kind::Ended : Incoming::Kind::Failed, ended ? "" : russian_error_text(ec)});
            hub->signal.bump();
            co_return;
        }
        hub->last_heard = Clock::now();
        hub->messages.push_back({c->ws.got_text() ? Incoming::Kind::Text : Incoming::Kind::Other,
                                 c->ws.got_text() ? beast::buffers_to_string(buffer.cdata()) : std::string()});
        hub->signal.bump();
    }
}

Task<void> forward_wakes(std::shared_ptr<Hub> hub, LinkChannel* channel) {
    for (;;) {
        auto op = channel->wake.notified();
        co_await std::move(op);
        hub->woke = true;
        hub->signal.bump();
    }
}

// Closes the connection once nothing was heard for more than the limit, whatever the session is waiting on.
Task<void> watch_silence(std::shared_ptr<BrainConnection::Impl> c, std::shared_ptr<Hub> hub, Duration limit) {
    asio::steady_timer timer(c->executor);
    for (;;) {
        const auto quiet = Clock::now() - hub->last_heard;
        if (quiet > limit) {
            hub->silenced = fmt::format("мозг молчит {} с", std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
            c->close_now();
            co_return;
        }
        timer.expires_at(hub->last_heard + limit + std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

enum class Event { Message, Tick, Wake, Nothing };

struct Session {
    BrainConnection::Impl& c;
    LinkChannel& channel;
    std::shared_ptr<Hub> hub;
    Clock::time_point next_tick;
    std::optional<std::string> in_flight;
    std::optional<Upload> upload;
    Incoming message;

    Task<LinkResult> send(const Frame& f) {
        auto& conn = c;
        std::string text;
        if (auto s = f.serialize(text); !s) co_return std::unexpected(s.error().message());
        error_code ec;
        conn.ws.text(true);
        co_await conn.ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(conn.closed ? std::string(kConnectionEnded) : russian_error_text(ec));
        co_return LinkResult{};
    }

    Task<Event> next_event() {
        const auto period = channel.timings().ping_every;
        for (;;) {
            auto seen = hub->signal.value();
            if (!hub->messages.empty()) {
                message = std::move(hub->messages.front());
                hub->messages.pop_front();
                co_return Event::Message;
            }
            auto now = Clock::now();
            if (now >= next_tick) {
                next_tick += period;
                if (next_tick <= now) next_tick = now + period;  // missed ticks are skipped
                co_return Event::Tick;
            }
            if (hub->woke) {
                hub->woke = false;
                co_return Event::Wake;
            }
            if (upload) co_return Event::Nothing;
            auto wait = hub->signal.wait_past(seen);
            co_await timeout(next_tick - now, std::move(wait));
        }
    }

    // Runs one queue operation under the queue lock.
    template <class Op>
    Task<std::optional<std::string>> on_queue(Op op) {
        auto q = co_await channel.queue.lock();
        auto r = op(*q);
        if (!r) co_return r.error().message();
        co_return std::nullopt;
    }

    // Empty: the session goes on; otherwise why it ends.
    Task<std::optional<std::string>> handle(const Frame& frame) {
        using R = std::optional<std::string>;
        if (auto* f = std::get_if<Frame::Ack>(&frame.body)) {
            auto err = co_await on_queue([&](Queue& q) { return q.ack(f->id); });
            in_flight.reset();
            co_return err;
        }
        if (auto* f = std::get_if<Frame::Reject>(&frame.body)) {
            auto err = co_await on_queue([&](Queue& q) { return q.reject(f->id); });
            in_flight.reset();
            co_return err;
        }
        if (auto* f = std::get_if<Frame::Resume>(&frame.body)) co_return co_await resume(*f);
        if (auto* f = std::get_if<Frame::Stored>(&frame.body)) {
            R err;
            if (f->outcome.kind == Outcome::Kind::Stored) {
                err = co_await on_queue([&](Queue& q) { return q.ack(f->sha256); });
            } else {
                err = co_await on_queue([&](Queue& q) { return q.bump_attempts(f->sha256); });
                upload.reset();
            }
            in_flight.reset();
            co_return err;
        }
        if (auto* f = std::get_if<Frame::StateIs>(&frame.body)) {
            channel.waiters.deliver(state_key(f->what), f->value.dump());
        } else if (auto* f = std::get_if<Frame::CommandTaken>(&frame.body)) {
            channel.waiters.deliver(cmd_key(f->id, f->action), f->error.value_or(""));
        } else if (auto* f = std::get_if<Frame::Answer>(&frame.body)) {
            channel.waiters.deliver(f->id, f->text);
        } else if (auto* f = std::get_if<Frame::AnswerPart>(&frame.body)) {
            channel.send_answer_part({f->id, f->text});
        }
        co_return R{};
    }

    Task<std::optional<std::string>> resume(const Frame::Resume& f) {
        if (f.reply.kind == Reply::Kind::Have) {
            auto err = co_await on_queue([&](Queue& q) { return q.ack(f.sha256); });
            in_flight.reset();
            co_return err;
        }
        std::optional<std::string> path;
        {
            auto q = co_await channel.queue.lock();
            for (const Item& item : q->items()) {
                if (item.id != f.sha256) continue;
                if (auto offer = offer_from_item(item)) {
                    std::error_code ec;
                    if (std::filesystem::status(offer->second, ec).type() != std::filesystem::file_type::not_found && !ec)
                        path = offer->second;
                }
                break;
            }
        }
        if (!path) {
            auto err = co_await on_queue([&](Queue& q) { return q.reject(f.sha256); });
            in_flight.reset();
            co_return err;
        }
        auto opened = open_at_offset(*path, f.reply.from);
        if (!opened) co_return opened.error().message();
        upload = std::move(*opened);
        co_return std::nullopt;
    }

    Task<std::string> run() {
        // First ping one period after the start.
        next_tick = Clock::now() + channel.timings().ping_every;
        for (;;) {
            if (channel.stopped()) co_return std::string(kChannelStopped);
            // What is sent is copied out under the lock and sent after it is released: a slow send must not hold
            // up the callers that only want to queue something.
            std::vector<Frame> frames;
            {
                auto out = co_await channel.outbox.lock();
                frames = std::move(*out);
                out->clear();
            }
            for (const Frame& f : frames) {
                auto sent = co_await send(f);
                if (!sent) co_return sent.error();
            }
            if (!in_flight) {
                std::optional<Frame> head_frame;
                {
                    auto q = co_await channel.queue.lock();
                    if (!q->items().empty()) {
                        const Item& head = q->items().front();
                        in_flight = head.id;
                        auto offer = offer_from_item(head);
                        head_frame = offer && head.kind == kOfferKind ? Frame{Frame::Offer{offer->first}} : Frame{Frame::Deliver{head}};
                    }
                }
                if (head_frame) {
                    auto sent = co_await send(*head_frame);
                    if (!sent) co_return sent.error();
                }
            }
            if (upload) {
                auto chunk = upload->read_chunk_message();
                if (!chunk) co_return chunk.error().message();
                if (*chunk) {
                    auto msg = **chunk;
                    error_code ec;
                    c.ws.binary(true);
                    co_await c.ws.async_write(asio::buffer(msg.data(), msg.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return c.closed ? std::string(kConnectionEnded) : russian_error_text(ec);
                } else {
                    upload.reset();
                    const Frame f{Frame::Complete{in_flight.value_or("")}};
                    auto sent = co_await send(f);
                    if (!sent) co_return sent.error();
                }
            }

            switch (co_await next_event()) {
                case Event::Message: {
                    if (message.kind == Incoming::Kind::Ended) co_return std::string(kConnectionEnded);
                    if (message.kind == Incoming::Kind::Failed) co_return message.data;
                    if (message.kind != Incoming::Kind::Text) break;
                    auto frame = Frame::from_text(message.data);
                    if (!frame) co_return frame.error().message();
                    if (auto end = co_await handle(*frame)) co_return *end;
                    break;
                }
                case Event::Tick: {
                    error_code ec;
                    co_await c.ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return c.closed ? std::string(kConnectionEnded) : russian_error_text(ec);
                    break;
                }
                case Event::Wake:
                case Event::Nothing: break;
            }
        }
    }
};

}  // namespace

Task<std::string> run_session(BrainConnection& conn, LinkChannel& channel) {
    auto impl = conn.shared();
    auto hub = std::make_shared<Hub>();
    // Pings, pongs and the close frame count as hearing from the brain too.
    impl->ws.control_callback([hub](websocket::frame_type, beast::string_view) { hub->last_heard = Clock::now(); });
    asio::co_spawn(impl->executor, read_messages(impl, hub), asio::detached);
    asio::co_spawn(impl->executor, forward_wakes(hub, &channel),
                   asio::bind_cancellation_slot(hub->stop_waker.slot(), asio::detached));
    asio::co_spawn(impl->executor, watch_silence(impl, hub, channel.timings().silence_limit),
                   asio::bind_cancellation_slot(hub->stop_watch.slot(), asio::detached));

    Session s{*impl, channel, hub, {}, {}, {}, {}};
    std::string reason;
    try {
        reason = co_await s.run();
    } catch (const std::exception& e) {
        reason = e.what();
    }
    // Whatever failed once the silence check closed the socket failed because of it.
    if (hub->silenced) reason = *hub->silenced;
    s.upload.reset();
    hub->stop_waker.emit(asio::cancellation_type::all);
    hub->stop_watch.emit(asio::cancellation_type::all);
    impl->close_now();
    impl->ws.control_callback();
    co_return reason;
}

}  // namespace kv::link
