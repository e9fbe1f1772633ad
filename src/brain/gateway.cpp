#include "brain/gateway.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>
#include <optional>
#include <stop_token>

#include "base/json.h"
#include "base/threads.h"
#include "brain/answer.h"
#include "brain/json_path.h"
#include "brain/loopback_health.h"
#include "brain/runtime.h"
#include "settings/http_client.h"
#include "base/library_text.h"

namespace kv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using Socket = websocket::stream<beast::tcp_stream>;

std::uint64_t unix_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

std::uint64_t whole_seconds(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

RuntimeJson request_frame(std::string_view id, std::string_view method, RuntimeJson params) {
    RuntimeJson f = RuntimeJson::object();
    f["id"] = std::string(id);
    f["method"] = std::string(method);
    f["params"] = std::move(params);
    f["type"] = "req";
    return f;
}

// What one read gave: a parsed text frame, or the error that ends the connection.
struct Read {
    std::optional<json::Value> frame;
    std::optional<BrainError> error;
    bool timed_out = false;
};

Read stopped_read() { return Read{std::nullopt, BrainError::stopped(), false}; }

}  // namespace

struct GatewayBackend::Impl {
    std::uint16_t port;
    DeviceIdentity identity;
    GatewayLimits limits;
    std::optional<LoopbackHealth> health;

    std::mutex socket_mutex;  // one ask at a time, held for the whole ask
    asio::io_context io;
    std::unique_ptr<Socket> socket;  // an open, logged-in connection, or none

    // Runs one operation of the socket on this thread until it ends. The stream's timer bounds it, and the stop
    // of the work this thread does (the application's quit) cancels it at once: a gateway that accepts and never
    // answers, or a model that thinks for minutes, never holds up the way out. True when that stop was raised.
    bool run(beast::tcp_stream& stream) {
        const std::stop_token stop = stop_token_of(current_stop());
        io.restart();
        {
            // Called on the thread that raises the stop (or here, when it was already raised): it only hands the
            // close to this loop, which owns the stream. A close, not a cancel: a composed operation between two of
            // its steps has nothing to cancel and would go on to its next wait, where a closed socket fails at once.
            std::stop_callback close(stop, [&] { asio::post(io, [&stream] { stream.close(); }); });
            io.run();
        }
        // A close handed over just after the operation ended runs now, while the stream is still there.
        io.restart();
        io.poll();
        return stop.stop_requested();
    }

    void drop() {
        if (!socket) return;
        beast::error_code ec;
        beast::get_lowest_layer(*socket).socket().close(ec);
        socket.reset();
    }

    Read read_frame(Socket& ws, Clock::time_point until) {
        for (;;) {
            beast::get_lowest_layer(ws).expires_at(until);
            beast::flat_buffer buf;
            beast::error_code ec;
            ws.async_read(buf, [&](beast::error_code e, std::size_t) { ec = e; });
            if (run(beast::get_lowest_layer(ws))) return stopped_read();
            if (ec == beast::error::timeout) return Read{std::nullopt, std::nullopt, true};
            if (ec == websocket::error::closed) return Read{std::nullopt, BrainError::unreachable("gateway закрыл соединение"), false};
            if (ec)
                return Read{std::nullopt,
                            BrainError::unreachable(fmt::format("соединение с gateway оборвалось: {}", russian_error_text(ec))),
                            false};
            if (!ws.got_text()) continue;
            std::string text = beast::buffers_to_string(buf.data());
            auto v = json::parse(text);
            if (!v) return Read{std::nullopt, BrainError::failed(fmt::format("непонятный кадр: {}", v.error().message())), false};
            return Read{std::move(*v), std::nullopt, false};
        }
    }

    std::optional<BrainError> send(Socket& ws, const RuntimeJson& frame) {
        std::string text = runtime_compact(frame);
        beast::get_lowest_layer(ws).expires_after(limits.step);
        beast::error_code ec;
        ws.text(true);
        ws.async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) { ec = e; });
        const bool stopped = run(beast::get_lowest_layer(ws));
        beast::get_lowest_layer(ws).expires_never();
        if (stopped) return BrainError::stopped();
        if (ec) return BrainError::unreachable(fmt::format("не отправить запрос: {}", russian_error_text(ec)));
        return std::nullopt;
    }

    BrainError overrun(std::string_view step) const {
        return BrainError::unreachable(
            fmt::format("gateway не отвечает: {} не пришёл за {} с", step, whole_seconds(limits.step)));
    }

    // Opens a connection and logs in; on success it becomes `socket`.
    std::optional<BrainError> login() {
        auto ws = std::make_unique<Socket>(io);
        auto& stream = beast::get_lowest_layer(*ws);
        stream.expires_after(limits.step);
        beast::error_code ec;
        tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
        stream.async_connect(at, [&](beast::error_code e) { ec = e; });
        bool stopped = run(stream);
        if (!ec && !stopped) {
            // The runtime gets the plain opening handshake: none of Beast's own headers.
            ws->set_option(websocket::stream_base::decorator(
                [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
            ws->async_handshake(fmt::format("127.0.0.1:{}", port), "/", [&](beast::error_code e) { ec = e; });
            stopped = run(stream);
        }
        if (stopped) return BrainError::stopped();
        if (ec == beast::error::timeout) return overrun("ответ на рукопожатие");
        if (ec) return BrainError::unreachable(fmt::format("gateway не отвечает: {}", russian_error_text(ec)));
        stream.expires_never();

        auto fail = [&](BrainError e) {
            beast::error_code ignored;
            stream.socket().close(ignored);
            return std::optional<BrainError>(std::move(e));
        };
        std::string nonce;
        for (auto until = Clock::now() + limits.step;;) {
            Read r = read_frame(*ws, until);
            if (r.timed_out) return fail(overrun("вызов connect.challenge"));
            if (r.error) return fail(*r.error);
            const json::Value* event = member(*r.frame, "event");
            if (!event || !event->is_string() || event->string != "connect.challenge") continue;
            const json::Value* n = member_path(*r.frame, {"payload", "nonce"});
            if (!n || !n->is_string()) return fail(BrainError::failed("в вызове gateway нет nonce"));
            nonce = n->string;
            break;
        }

        std::uint64_t signed_at = unix_millis();
        RuntimeJson device = RuntimeJson::object();
        device["id"] = identity.device_id;
        device["nonce"] = nonce;
        device["publicKey"] = identity.public_key;
        device["signature"] = identity.sign(signed_text(identity, signed_at, nonce));
        device["signedAt"] = signed_at;
        RuntimeJson auth = RuntimeJson::object();
        auth[identity.token_is_device_token ? "deviceToken" : "token"] = identity.token;
        RuntimeJson params = RuntimeJson::object();
        params["auth"] = std::move(auth);
        params["caps"] = RuntimeJson::array();
        params["client"] = RuntimeJson{{"id", "cli"}, {"mode", "cli"}, {"platform", "linux"}, {"version", "0.0.1"}};
        params["device"] = std::move(device);
        params["maxProtocol"] = 4;
        params["minProtocol"] = 4;
        params["role"] = "operator";
        params["scopes"] = identity.scopes;
        if (auto e = send(*ws, request_frame("korvane-connect", "connect", std::move(params)))) return fail(*e);

        for (auto until = Clock::now() + limits.step;;) {
            Read r = read_frame(*ws, until);
            if (r.timed_out) return fail(overrun("ответ на подключение"));
            if (r.error) return fail(*r.error);
            const json::Value* id = member(*r.frame, "id");
            if (!id || !id->is_string() || id->string != "korvane-connect") continue;
            const json::Value* ok = member(*r.frame, "ok");
            if (ok && ok->kind == json::Value::Kind::Bool && ok->boolean) break;
            const json::Value* msg = member_path(*r.frame, {"error", "message"});
            return fail(BrainError::failed(
                fmt::format("gateway не принял подключение: {}", msg && msg->is_string() ? msg->string : "причина не указана")));
        }
        beast::get_lowest_layer(*ws).expires_never();
        socket = std::move(ws);
        return std::nullopt;
    }

    BrainResult ask(std::string_view session, std::string_view message, const Tier& tier, const DeltaSink& on_delta) {
        auto started = Clock::now();
        std::string request_id = gateway_request_id();
        RuntimeJson params = agent_params(tier.name, session, message, request_id);

        std::lock_guard lock(socket_mutex);
        // Stopped while waiting for the ask before it: nothing new is sent.
        if (stop_requested()) return std::unexpected(BrainError::stopped());
        if (!socket)
            if (auto e = login()) return std::unexpected(*e);
        auto failed = [&](BrainError e) -> BrainResult {
            drop();
            return std::unexpected(std::move(e));
        };
        if (auto e = send(*socket, request_frame(request_id, "agent", std::move(params)))) return failed(*e);

        std::string final_text;
        for (auto until = Clock::now() + limits.deadline;;) {
            Read r = read_frame(*socket, until);
            if (r.timed_out) return failed(BrainError::timeout(whole_seconds(limits.deadline)));
            if (r.error) return failed(*r.error);
            const json::Value& f = *r.frame;
            const json::Value* event = member(f, "event");
            if (event && event->is_string() && event->string == "agent") {
                const json::Value* stream = member_path(f, {"payload", "stream"});
                const json::Value* run = member_path(f, {"payload", "runId"});
                const json::Value* delta = member_path(f, {"payload", "data", "delta"});
                if (stream && stream->is_string() && stream->string == "assistant" && run && run->is_string() &&
                    run->string == request_id) {
                    if (delta && delta->is_string() && !delta->string.empty()) on_delta(delta->string);
                    continue;
                }
            }
            const json::Value* type = member(f, "type");
            const json::Value* id = member(f, "id");
            if (!type || !type->is_string() || type->string != "res" || !id || !id->is_string() ||
                id->string != request_id)
                continue;
            if (const json::Value* ok = member(f, "ok"); ok && ok->kind == json::Value::Kind::Bool && !ok->boolean) {
                const json::Value* msg = member_path(f, {"error", "message"});
                return failed(BrainError::failed(msg && msg->is_string() ? msg->string : "рантайм отказал"));
            }
            const json::Value* status = member_path(f, {"payload", "status"});
            if (status && status->is_string() && status->string == "accepted") continue;
            const json::Value* payload = member(f, "payload");
            auto text = json::to_compact(payload ? json::to_json(*payload) : json::Json(nullptr));
            final_text = text ? *text : "null";
            break;
        }
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        // An answer that cannot be used leaves the connection in place.
        return reply_from_answer(final_text, static_cast<std::uint64_t>(took.count()));
    }
};

GatewayBackend::GatewayBackend(std::uint16_t port, DeviceIdentity identity, GatewayLimits limits)
    : impl_(std::make_unique<Impl>()) {
    impl_->port = port;
    impl_->identity = std::move(identity);
    impl_->limits = limits;
    impl_->health.emplace(port, limits.health);
}

GatewayBackend::~GatewayBackend() {
    std::lock_guard lock(impl_->socket_mutex);
    impl_->drop();
}

bool GatewayBackend::health() { return impl_->health->check(); }

BrainResult GatewayBackend::ask(std::string_view session, std::string_view message, const Tier& tier) {
    return impl_->ask(session, message, tier, [](const std::string&) {});
}

BrainResult GatewayBackend::ask_streaming(std::string_view session, std::string_view message, const Tier& tier,
                                          const DeltaSink& on_delta) {
    return impl_->ask(session, message, tier, on_delta);
}

std::string GatewayBackend::name() { return std::string(kRuntimeName); }

std::string GatewayBackend::signed_text(const DeviceIdentity& id, std::uint64_t signed_at, std::string_view nonce) {
    std::string scopes;
    for (std::size_t i = 0; i < id.scopes.size(); ++i) scopes += (i ? "," : "") + id.scopes[i];
    return fmt::format("v3|{}|cli|cli|operator|{}|{}|{}|{}|linux|", id.device_id, scopes, signed_at, id.token, nonce);
}

}  // namespace kv
