// The client side of Beast, kept apart from the server so that each file compiles on its own.
#include "bridge/client.h"

#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/json.h"
#include "base/json_index.h"
#include "base/random.h"
#include "base/text.h"
#include "base/url.h"
#include "base/library_text.h"
#include "bridge/info.h"

namespace kv::bridge {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct Client::Impl {
    net::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buffer;
    std::int64_t next_id = 1;
    std::vector<std::string> events;
};

namespace {

tcp::endpoint loopback(std::uint16_t port) { return {net::ip::make_address_v4("127.0.0.1"), port}; }

// The value of a successful answer to call `id` as the server writes it, {"id":N,"ok":true,"value":V}, taken
// out without reading V: the server wrote V from JSON of its own, and a long list need not be checked twice.
// None for any other text, which is then read whole.
std::optional<std::string_view> plain_answer(std::string_view text, std::int64_t id) {
    const std::string head = fmt::format(R"({{"id":{},"ok":true,"value":)", id);
    if (text.size() <= head.size() + 1 || !text.starts_with(head) || !text.ends_with('}')) return std::nullopt;
    return text.substr(head.size(), text.size() - head.size() - 1);
}

// Asks the listener to prove that it holds the token, revealing nothing of it: a fresh nonce goes out, the
// HMAC of it under the token must come back.
std::expected<void, std::string> prove_server(Client::Impl& impl, const ClientOptions& o) {
    const std::string refused = fmt::format(
        "на порту {} отвечает не та копия Korvane, что записала bridge.json (файл, видимо, остался от прошлого "
        "запуска) — ничего не отправлено",
        o.port);
    std::uint8_t raw[32];
    if (!random_bytes(raw)) return std::unexpected(std::string("не получить случайное число для проверки Korvane"));
    static constexpr char hex[] = "0123456789abcdef";
    std::string nonce;
    for (unsigned char c : raw) {
        nonce.push_back(hex[c >> 4]);
        nonce.push_back(hex[c & 15]);
    }
    auto& stream = impl.ws.next_layer();
    http::request<http::empty_body> req{http::verb::get, fmt::format("{}?nonce={}", kProofPath, nonce), 11};
    req.set(http::field::host, o.host.value_or(fmt::format("127.0.0.1:{}", o.port)));
    req.keep_alive(true);
    http::response_parser<http::string_body> res;
    res.header_limit(8 * 1024);
    res.body_limit(1024);
    beast::error_code ec;
    http::async_write(stream, req, [&](beast::error_code e, std::size_t) {
        ec = e;
        if (!e) http::async_read(stream, impl.buffer, res, [&](beast::error_code e2, std::size_t) { ec = e2; });
    });
    impl.io.run();
    impl.io.restart();
    if (ec || res.get().result() != http::status::ok || impl.buffer.size() != 0) return std::unexpected(refused);
    const std::string expected = token_proof(*o.token, nonce);
    const std::string& got = res.get().body();
    if (expected.empty() || got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), got.size()) != 0)
        return std::unexpected(refused);
    return {};
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

std::expected<std::unique_ptr<Client>, std::string> Client::connect(const ClientOptions& o) {
    auto impl = std::make_unique<Impl>();
    auto& lowest = beast::get_lowest_layer(impl->ws);
    beast::error_code ec;
    lowest.expires_after(o.timeout);
    lowest.socket().connect(loopback(o.port), ec);
    if (ec) return std::unexpected(fmt::format("нет связи с Korvane на порту {}: {}", o.port, russian_error_text(ec)));
    if (o.check_server && o.token) {
        if (auto proved = prove_server(*impl, o); !proved) return std::unexpected(proved.error());
    }
    if (o.origin) {
        impl->ws.set_option(websocket::stream_base::decorator(
            [origin = *o.origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    }
    std::string target = "/bridge?";
    if (o.token) target += "token=" + url::percent_encode(*o.token) + "&";
    target += "label=" + url::percent_encode(o.label);
    std::string host = o.host.value_or(fmt::format("127.0.0.1:{}", o.port));
    websocket::response_type res;
    bool done = false;
    impl->ws.async_handshake(res, host, target, [&](beast::error_code e) {
        ec = e;
        done = true;
    });
    impl->io.run();
    impl->io.restart();
    if (!done || ec) {
        if (res.result_int() != 0 && res.result() != http::status::switching_protocols)
            return std::unexpected(fmt::format("сервер отказал: {} {}", res.result_int(), res.body()));
        return std::unexpected(fmt::format("сокет моста не открылся: {}", russian_error_text(ec)));
    }
    lowest.expires_never();
    impl->ws.text(true);
    return std::unique_ptr<Client>(new Client(std::move(impl)));
}

std::expected<void, std::string> Client::send(std::string_view text) {
    beast::error_code ec;
    impl_->ws.write(net::buffer(text.data(), text.size()), ec);
    if (ec) return std::unexpected(fmt::format("не отправить: {}", russian_error_text(ec)));
    return {};
}

std::expected<std::string, std::string> Client::receive(std::chrono::milliseconds timeout) {
    auto& lowest = beast::get_lowest_layer(impl_->ws);
    beast::error_code ec;
    lowest.expires_after(timeout);
    impl_->ws.async_read(impl_->buffer, [&](beast::error_code e, std::size_t) { ec = e; });
    impl_->io.run();
    impl_->io.restart();
    lowest.expires_never();
    if (ec == beast::error::timeout)
        return std::unexpected(fmt::format("нет ответа от Korvane за {} с", timeout.count() / 1000.0));
    if (ec) return std::unexpected(fmt::format("связь с Korvane прервалась: {}", russian_error_text(ec)));
    std::string text = beast::buffers_to_string(impl_->buffer.data());
    impl_->buffer.consume(impl_->buffer.size());
    return text;
}

std::optional<std::string> raw_member(std::string_view text, std::string_view key) {
    auto index = json::Index::build(text);
    if (!index) return std::nullopt;
    if (auto member = index->member(0, key)) return std::string(index->token(*member));
    return std::nullopt;
}

std::expected<CallAnswer, std::string> Client::call(std::string_view cmd, std::string_view args_json,
                                                    std::chrono::milliseconds timeout) {
    auto args = json::parse(args_json);
    if (!args) return std::unexpected(fmt::format("аргументы не JSON: {}", args.error().message()));
    std::int64_t id = impl_->next_id++;
    json::Json msg = json::Json::object();
    msg["id"] = id;
    msg["cmd"] = std::string(cmd);
    msg["args"] = json::to_json(*args);
    if (auto s = send(msg.dump(-1, ' ', false, json::Json::error_handler_t::replace)); !s)
        return std::unexpected(s.error());
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) left = std::chrono::milliseconds(1);
        auto text = receive(left);
        if (!text) return std::unexpected(text.error());
        if (auto value = plain_answer(*text, id)) return CallAnswer{true, std::string(*value), {}};
        // Checked whole by the bounded index, which builds no tree: only the envelope is read, and the value is
        // handed on as the bridge wrote it (a parse and dump could print numbers differently).
        auto index = json::Index::build(*text);
        if (!index || index->kind(0) != json::Index::Kind::Object) continue;
        if (index->member(0, "event")) {
            impl_->events.push_back(*text);
            continue;
        }
        auto reply_id = index->member(0, "id");
        if (!reply_id || index->kind(*reply_id) != json::Index::Kind::Number ||
            index->sorted(*reply_id) != nlohmann::json(id))
            continue;
        CallAnswer answer;
        auto ok = index->member(0, "ok");
        answer.ok = ok && index->kind(*ok) == json::Index::Kind::True;
        auto member = index->member(0, answer.ok ? "value" : "error");
        if (answer.ok) answer.value = member ? std::string(index->token(*member)) : "null";
        else if (!member) answer.error = "ошибка без текста";
        else if (index->kind(*member) == json::Index::Kind::String) answer.error = index->string(*member);
        else answer.error = std::string(index->token(*member));
        return answer;
    }
}

std::vector<std::string> Client::take_events() { return std::exchange(impl_->events, {}); }

std::string HttpAnswer::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) return v;
    return {};
}

std::expected<HttpAnswer, std::string> http_get(std::uint16_t port, std::string_view target,
                                                std::optional<std::string> host, std::chrono::milliseconds timeout) {
    net::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    stream.expires_after(timeout);
    stream.socket().connect(loopback(port), ec);
    if (ec) return std::unexpected(fmt::format("нет связи на порту {}: {}", port, russian_error_text(ec)));
    http::request<http::empty_body> req{http::verb::get, std::string(target), 11};
    req.set(http::field::host, host.value_or(fmt::format("127.0.0.1:{}", port)));
    req.keep_alive(false);
    http::response<http::string_body> res;
    beast::flat_buffer buffer;
    http::async_write(stream, req, [&](beast::error_code e, std::size_t) {
        ec = e;
        if (!e) http::async_read(stream, buffer, res, [&](beast::error_code e2, std::size_t) { ec = e2; });
    });
    io.run();
    if (ec) return std::unexpected(fmt::format("HTTP: {}", russian_error_text(ec)));
    HttpAnswer out;
    out.status = res.result_int();
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    return out;
}

}  // namespace kv::bridge
