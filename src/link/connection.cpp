#include "link/connection_impl.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "base/library_text.h"
#include "base/text.h"
#include "link/constants.h"
#include "link/upload.h"
#include "settings/config.h"

namespace kv::link {

namespace {

using boost::system::error_code;
constexpr auto use_awaitable = asio::use_awaitable;

std::optional<std::string> check_leaf(X509* leaf, const Bytes32& pinned) {
    const std::string not_ed25519(kNotEd25519);
    EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf) : nullptr;
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return not_ed25519;
    Bytes32 raw{};
    std::size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != 32) return not_ed25519;
    if (raw != pinned) return std::string(kNotPinnedBrain);
    return std::nullopt;
}

// Replaces OpenSSL's chain check: the pinned key is the whole of the trust.
int verify_pinned(X509_STORE_CTX* store, void* arg) {
    auto* impl = static_cast<BrainConnection::Impl*>(arg);
    if (auto refusal = check_leaf(X509_STORE_CTX_get0_cert(store), impl->pinned)) {
        impl->refusal = *refusal;
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

std::string latency_text(std::uint64_t us) {
    if (us > 9999) return fmt::format("{} мс", us / 1000);
    return fmt::format("{:.1f} мс", static_cast<double>(us) / 1000.0);
}

Task<std::expected<std::vector<tcp::endpoint>, std::string>> resolve(const Route& route) {
    auto host = route.host;
    auto port = std::to_string(route.port);
    // Named locals, never temporaries, inside a co_await: GCC 12 destroys such temporaries twice.
    auto job = [host, port]() -> std::expected<std::vector<tcp::endpoint>, std::string> {
        asio::io_context io;
        tcp::resolver resolver(io);
        error_code ec;
        auto results = resolver.resolve(host, port, ec);
        if (ec) return std::unexpected(russian_error_text(ec));
        std::vector<tcp::endpoint> out;
        for (const auto& r : results) out.push_back(r.endpoint());
        if (out.empty()) return std::unexpected(std::string("could not resolve to any address"));
        return out;
    };
    auto op = spawn_blocking(std::move(job));
    auto found = co_await std::move(op);
    co_return found;
}

}  // namespace

std::string_view route_name(RouteKind kind) {
    switch (kind) {
        case RouteKind::Lan: return "прямое по локальной сети";
        case RouteKind::Tailnet: return "через tailnet";
        case RouteKind::Manual: return "прямое по указанному адресу";
    }
    return {};
}

std::string Route::address() const { return fmt::format("{}:{}", host, port); }

std::optional<std::chrono::nanoseconds> Route::probe() const {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    auto port_text = std::to_string(port);
    if (getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found) != 0 || !found) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);

    auto started = std::chrono::steady_clock::now();
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    bool ok = false;
    if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return std::chrono::steady_clock::now() - started;
}

std::vector<Route> brain_routes(const Config& config) {
    std::vector<Route> routes;
    auto add = [&](const std::optional<std::string>& setting, RouteKind kind) {
        if (!setting) return;
        auto host = text::trim(*setting);
        if (!host.empty()) routes.push_back(Route::make(host, config.link_port, kind));
    };
    add(config.brain_lan, RouteKind::Lan);
    add(config.brain_manual, RouteKind::Manual);
    add(config.brain_tailnet, RouteKind::Tailnet);
    return routes;
}

std::optional<ChosenRoute> pick_route(const std::vector<Route>& routes, const Probe& probe) {
    std::optional<ChosenRoute> fallback;
    for (const Route& route : routes) {
        auto latency = probe ? probe(route) : route.probe();
        if (!latency) continue;
        auto us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(*latency).count());
        if (route.kind != RouteKind::Tailnet) return ChosenRoute{route, us};
        if (!fallback || us < fallback->latency_us) fallback = ChosenRoute{route, us};
    }
    return fallback;
}

std::string route_label(const ChosenRoute& chosen) {
    return fmt::format("{}, {}", route_name(chosen.route.kind), latency_text(chosen.latency_us));
}

std::optional<std::string> check_pinned_certificate(std::span<const std::uint8_t> der, const Bytes32& pinned) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    auto refusal = check_leaf(cert, pinned);
    X509_free(cert);
    return refusal;
}

bool is_connection_end(const error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

namespace {

// TLS 1.2 and 1.3 with the library's default suites; the certificate is judged by the pinned key alone.
asio::ssl::context client_context() {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    SSL_CTX* ctx = tls.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return tls;
}

}  // namespace

BrainConnection::Impl::Impl(asio::any_io_executor ex)
    : executor(ex), tls(client_context()), ws(ex, tls), deadline(ex) {
    // The context is this connection's own, so its callback argument can be the connection.
    SSL_CTX_set_cert_verify_callback(tls.native_handle(), verify_pinned, this);
}

void BrainConnection::Impl::close_now() {
    closed = true;
    error_code ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
}

BrainConnection::BrainConnection(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(executor)) {}
BrainConnection::~BrainConnection() {
    if (impl_) {
        impl_->deadline.cancel();
        impl_->close_now();
    }
}
BrainConnection::BrainConnection(BrainConnection&&) noexcept = default;
BrainConnection& BrainConnection::operator=(BrainConnection&&) noexcept = default;

void BrainConnection::close() {
    asio::post(impl_->executor, [impl = impl_] { impl->close_now(); });
}

std::function<void()> BrainConnection::closer() const {
    return [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock()) asio::post(impl->executor, [impl] { impl->close_now(); });
    };
}

void BrainConnection::arm_deadline(Duration d) {
    impl_->deadline_passed = false;
    impl_->deadline.expires_after(d);
    impl_->deadline.async_wait([weak = std::weak_ptr<Impl>(impl_)](error_code ec) {
        auto impl = weak.lock();
        if (ec || !impl) return;
        impl->deadline_passed = true;
        impl->close_now();
    });
}

void BrainConnection::disarm_deadline() { impl_->deadline.cancel(); }
bool BrainConnection::deadline_passed() const { return impl_->deadline_passed; }

Task<std::expected<std::optional<Frame>, std::string>> read_frame(BrainConnection& conn) {
    auto& c = conn.impl();
    for (;;) {
        if (c.closed) co_return std::nullopt;
        error_code ec;
        c.buffer.clear();
        co_await c.ws.async_read(c.buffer, asio::redirect_error(use_awaitable, ec));
        if (ec) {
            if (c.closed || is_connection_end(ec)) co_return std::nullopt;
            co_return std::unexpected(russian_error_text(ec));
        }
        if (!c.ws.got_text()) continue;
        auto data = c.buffer.cdata();
        auto frame = Frame::from_text(std::string_view(static_cast<const char*>(data.data()), data.size()));
        if (!frame) co_return std::unexpected(frame.error().message());
        co_return std::move(*frame);
    }
}

Task<LinkResult> send_frame(BrainConnection& conn, const Frame& frame) {
    auto& c = conn.impl();
    std::string text;
    if (auto s = frame.serialize(text); !s) co_return std::unexpected(s.error().message());
    if (c.closed) co_return std::unexpected(std::string(kConnectionEnded));
    error_code ec;
    c.ws.text(true);
    co_await c.ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(c.closed ? std::string(kConnectionEnded) : russian_error_text(ec));
    co_return LinkResult{};
}

Task<BrainConnection> make_connection() {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    co_return BrainConnection(ex);
}

Task<LinkResult> connect_brain_within(BrainConnection& conn, const Route& route, const LinkIdentity& identity,
                                      Duration limit) {
    conn.arm_deadline(limit);
    auto result = co_await connect_brain(conn, route, identity);
    conn.disarm_deadline();
    if (conn.deadline_passed()) co_return std::unexpected(std::string(kBrainSilent));
    co_return result;
}

Task<LinkResult> connect_brain(BrainConnection& conn, const Route& route, const LinkIdentity& identity) {
    auto& c = conn.impl();
    auto ended = [] { return std::unexpected(std::string(kConnectionEnded)); };

    auto endpoints = co_await resolve(route);
    if (c.closed) co_return ended();
    if (!endpoints) co_return std::unexpected(endpoints.error());
    auto& socket = beast::get_lowest_layer(c.ws);
    error_code ec;
    for (const auto& ep : *endpoints) {
        error_code ignored;
        socket.close(ignored);
        ec = {};
        co_await socket.async_connect(ep, asio::redirect_error(use_awaitable, ec));
        if (c.closed) co_return ended();
        if (!ec) break;
    }
    if (ec) co_return std::unexpected(russian_error_text(ec));
    socket.set_option(tcp::no_delay(true), ec);

    c.pinned = identity.brain_key;
    SSL* ssl = c.ws.next_layer().native_handle();
    SSL_set_tlsext_host_name(ssl, std::string(BRAIN_IDENTITY).c_str());
    co_await c.ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (c.closed) co_return ended();
    if (ec) co_return std::unexpected(c.refusal.empty() ? russian_error_text(ec) : c.refusal);

    c.ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    c.ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    c.ws.read_message_max(kReadMessageMax);
    c.ws.auto_fragment(false);
    // Masking goes through this buffer: the default 4 KiB makes 64 TLS writes of every upload chunk, and one
    // just a chunk long leaves its last bytes to a write of their own.
    c.ws.write_buffer_bytes(kChunkSize + 64);
    const std::string host = route.address();
    co_await c.ws.async_handshake(host, "/link", asio::redirect_error(use_awaitable, ec));
    if (c.closed) co_return ended();
    if (ec) co_return std::unexpected(russian_error_text(ec));

    auto first = co_await read_frame(conn);
    // A read ended by our own close is the close, not a peer that said nothing a brain would.
    if (c.closed) co_return ended();
    if (!first) co_return std::unexpected(first.error());
    auto* challenge = *first ? std::get_if<Frame::Challenge>(&(*first)->body) : nullptr;
    if (!challenge) co_return std::unexpected(std::string("на том конце не мозг Korvane"));

    Bytes32 nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    const Frame auth{Frame::Auth{identity.device, nonce, sign_with_context(identity.key, challenge->nonce)}};
    auto sent = co_await send_frame(conn, auth);
    if (!sent) co_return sent;

    auto second = co_await read_frame(conn);
    if (c.closed) co_return ended();
    if (!second) co_return std::unexpected(second.error());
    auto* welcome = *second ? std::get_if<Frame::Welcome>(&(*second)->body) : nullptr;
    if (!welcome) co_return std::unexpected(std::string(kDeviceRefused));
    if (welcome->device.key != identity.brain_key ||
        !verify_with_context(identity.brain_key, nonce, welcome->signature))
        co_return std::unexpected(std::string(kNotPairedBrain));
    co_return LinkResult{};
}

}  // namespace kv::link
