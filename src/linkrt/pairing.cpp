// Joining this node to a brain: the four-message exchange over a plain WebSocket at "/pair" on the port after
// the link port, then the brain trusted, its address remembered and the link raised. Each network step has a
// time limit, and the settings lock is never held across the network.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/library_text.h"
#include "base/text.h"
#include "base/url.h"
#include "link/handshake.h"
#include "link/key.h"
#include "linkrt/pairing.h"
#include "linkrt/runtime_impl.h"

namespace kv::linkrt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using Exchange = std::expected<link::Device, std::string>;

bool ended(const beast::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == beast::http::error::end_of_stream;
}

asio::awaitable<Exchange> exchange(std::string host, std::uint16_t port, link::PairState state, link::Hello hello,
                                   PairingLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    websocket::stream<beast::tcp_stream> ws(ex);
    auto& tcp_layer = beast::get_lowest_layer(ws);
    beast::error_code ec;
    auto await = asio::redirect_error(asio::use_awaitable, ec);
    const std::string silent(kPairSilent);

    // One absolute deadline per step, never later than the one for the whole exchange, so no peer can stretch
    // a step by trickling bytes or messages.
    const auto exchange_end = std::chrono::steady_clock::now() + limits.exchange;
    auto arm = [&](Duration step) { tcp_layer.expires_at(std::min(std::chrono::steady_clock::now() + step, exchange_end)); };

    tcp::resolver resolver(ex);
    arm(limits.connect);
    auto found = co_await resolver.async_resolve(host, std::to_string(port), await);
    if (ec) co_return std::unexpected(russian_error_text(ec));
    co_await tcp_layer.async_connect(found, await);
    if (ec == beast::error::timeout) co_return std::unexpected(silent);
    if (ec) co_return std::unexpected(russian_error_text(ec));
    ws.read_message_max(kPairMessageMax);
    co_await ws.async_handshake(fmt::format("{}:{}", host, port), "/pair", await);
    if (ec == beast::error::timeout) co_return std::unexpected(silent);
    if (ec) co_return std::unexpected(russian_error_text(ec));

    auto send = [&](std::string text) -> asio::awaitable<std::optional<std::string>> {
        arm(limits.message);
        ws.text(true);
        co_await ws.async_write(asio::buffer(text), await);
        if (ec == beast::error::timeout) co_return silent;
        if (ended(ec)) co_return std::string(kPairBroken);
        if (ec) co_return russian_error_text(ec);
        co_return std::nullopt;
    };
    // The next message, which must be text; pings and pongs are answered and passed over inside the read.
    auto read = [&]() -> asio::awaitable<std::expected<std::string, std::string>> {
        beast::flat_buffer b;
        arm(limits.message);
        co_await ws.async_read(b, await);
        if (ec == beast::error::timeout) co_return std::unexpected(silent);
        if (ended(ec)) co_return std::unexpected(std::string(kPairBroken));
        if (ec == websocket::error::message_too_big) co_return std::unexpected(std::string(kPairTooLong));
        if (ec) co_return std::unexpected(russian_error_text(ec));
        if (!ws.got_text()) co_return std::unexpected(std::string(kPairBinary));
        co_return beast::buffers_to_string(b.data());
    };

    auto hello_text = link::to_json(hello);
    if (!hello_text) co_return std::unexpected(hello_text.error().message());
    if (auto err = co_await send(*hello_text)) co_return std::unexpected(*err);
    auto brain_hello_text = co_await read();
    if (!brain_hello_text) co_return std::unexpected(brain_hello_text.error());
    auto brain_hello = link::from_text<link::Hello>(*brain_hello_text);
    if (!brain_hello) co_return std::unexpected(brain_hello.error().message());
    auto brain_confirm_text = co_await read();
    if (!brain_confirm_text) co_return std::unexpected(brain_confirm_text.error());
    auto brain_confirm = link::from_text<link::Confirm>(*brain_confirm_text);
    if (!brain_confirm) co_return std::unexpected(brain_confirm.error().message());
    // A wrong code stops here: the node's own confirmation is never sent.
    auto finished = link::pair_finish(std::move(state), *brain_hello, *brain_confirm);
    if (!finished) co_return std::unexpected(finished.error().message());
    auto confirm_text = link::to_json(finished->second);
    if (!confirm_text) co_return std::unexpected(confirm_text.error().message());
    if (auto err = co_await send(*confirm_text)) co_return std::unexpected(*err);
    // Dropped without a close message: nothing more is wanted from the brain.
    tcp_layer.socket().close(ec);
    co_return std::move(finished->first);
}

// On a thread of the blocking pool, with an event loop of its own.
Exchange run_exchange(std::string host, std::uint16_t port, link::PairState state, link::Hello hello,
                      PairingLimits limits) {
    asio::io_context io;
    std::optional<Exchange> result;
    asio::co_spawn(io, exchange(std::move(host), port, std::move(state), std::move(hello), limits),
                   [&](std::exception_ptr e, Exchange r) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& x) {
                               result = std::unexpected(std::string(x.what()));
                           }
                       } else {
                           result = std::move(r);
                       }
                   });
    io.run();
    return result ? std::move(*result) : std::unexpected(std::string(kPairBroken));
}

}  // namespace

std::expected<BrainAddress, std::string> parse_brain_address(std::string_view typed) {
    const std::string trimmed = text::trim(typed);
    // More than one colon without brackets is a bare IPv6 address, taken whole.
    const auto split = url::split_host_port(trimmed, true);
    if (!split) {
        if (split.error() == url::HostPortFault::UnclosedBracket)
            return std::unexpected(std::string("адрес IPv6 пишется в квадратных скобках: [fe80::1]:19200"));
        return std::unexpected(std::string("после адреса в скобках может стоять только :порт"));
    }
    if (split->host.empty()) return std::unexpected(std::string("не указан адрес мака"));
    BrainAddress out{std::string(split->host), std::nullopt};
    if (split->port) {
        out.port = url::read_port(*split->port);
        if (!out.port)
            return std::unexpected(std::string("порт после двоеточия — число от 1 до 65535, например 192.168.1.20:19200"));
    }
    return out;
}

Task<std::expected<json::Json, std::string>> join(LinkRuntime& runtime, std::string host_typed, std::string code_typed,
                                                  PairingLimits limits) {
    auto address = parse_brain_address(host_typed);
    if (!address) co_return std::unexpected(address.error());
    const std::string host = address->host;
    auto code = link::normalize_code(code_typed);
    if (!code) co_return std::unexpected(code.error().message());

    // One pairing or removal at a time: neither overwrites the other's trust list.
    auto serial = co_await runtime.pairing_lock();
    LinkHost* settings = &runtime.host();
    auto saved = spawn_blocking([&]() -> std::expected<json::Json, std::string> {
        auto key = link::load_link_key();
        if (!key) return std::unexpected(key.error());
        // The settings lock only for what is read here and, later, for the address saved.
        const Config config = settings->config();
        link::Device own = link::own_device(config, key->public_key());
        // A port typed with the address is the brain's link port, kept with the address once paired.
        const std::uint16_t link_port = address->port.value_or(config.link_port);
        if (link_port == 65535) return std::unexpected(std::string("порт сопряжения вне диапазона: 65535"));
        auto started = link::pair_start(std::move(own), *code);
        if (!started) return std::unexpected(started.error().message());
        auto brain = run_exchange(host, static_cast<std::uint16_t>(link_port + 1), std::move(started->first),
                                  std::move(started->second), limits);
        // The exchange's socket and frame failures are Asio's and the JSON reader's English texts.
        if (!brain) return std::unexpected(russian_library_text(brain.error()));
        auto trust = link::load_trust();
        if (!trust) return std::unexpected(trust.error().message());
        auto added = trust->add(std::move(*brain), std::chrono::system_clock::now());
        if (!added) return std::unexpected(added.error().message());
        json::Json view = device_view(*added);
        if (auto r = link::save_trust(*trust); !r) return std::unexpected(r.error().message());
        auto remembered = settings->update_config([&](Config& c) {
            c.brain_lan = host;
            if (address->port) c.link_port = *address->port;
            return true;
        });
        if (!remembered) return std::unexpected(remembered.error());
        return view;
    });
    auto answer = co_await std::move(saved);
    serial.unlock();
    if (!answer) co_return std::unexpected(answer.error());
    if (auto raised = co_await runtime.raise(); !raised) co_return std::unexpected(raised.error());
    co_return answer;
}

}  // namespace kv::linkrt
