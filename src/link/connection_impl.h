#pragma once
// The machinery beneath a brain connection, shared by the sources that drive it (connection, session). Never
// included by a header.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "link/connection.h"

namespace kv::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using TlsStream = asio::ssl::stream<tcp::socket>;
using WsStream = websocket::stream<TlsStream>;

// The largest message the node takes from the brain: far above any transcript or answer.
inline constexpr std::size_t kReadMessageMax = 256u << 20;

struct BrainConnection::Impl {
    explicit Impl(asio::any_io_executor ex);

    asio::any_io_executor executor;
    asio::ssl::context tls;
    WsStream ws;
    beast::flat_buffer buffer;
    asio::steady_timer deadline;
    Bytes32 pinned{};
    std::string refusal;  // the pinned-key check's text, reported once the TLS handshake fails
    bool closed = false;
    bool deadline_passed = false;

    void close_now();
};

// Closed, end of stream and a truncated TLS stream all mean the brain is gone.
bool is_connection_end(const boost::system::error_code& ec);

}  // namespace kv::link
