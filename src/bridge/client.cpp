// The client side of Beast, kept apart from the server so that each file compiles on its own.
#include "bridge/client.h"

#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "base/url.h"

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
    if (ec) return std::unexpected(fmt::format("нет связи с Korvane на порту {}: {}", o.port, ec.message()));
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
        return std::unexpected(fmt::format("сокет моста не открылся: {}", ec.message()));
    }
    lowest.expires_never();
    impl->ws.text(true);
    return std::unique_ptr<Client>(new Client(std::move(impl)));
}

std::expected<void, std::string> Client::send(std::string_view text) {
    beast::error_code ec;
    impl_->ws.write(net::buffer(text.data(), text.size()), ec);
    if (ec) return std::unexpected(fmt::format("не отправить: {}", ec.message()));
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
    if (ec) return std::unexpected(fmt::format("связь с Korvane прервалась: {}", ec.message()));
    std::string text = beast::buffers_to_string(impl_->buffer.data());
    impl_->buffer.consume(impl_->buffer.size());
    return text;
}

std::optional<std::string> raw_member(std::string_view text, std::string_view key) {
    // A small scan of a JSON object that has already parsed: strings skipped whole, depth counted outside them.
    int depth = 0;
    std::size_t i = 0, n = text.size();
    auto skip_string = [&] {  // at the opening quote; ends after the closing one
        for (++i; i < n && text[i] != '"'; ++i)
            if (text[i] == '\\') ++i;
        ++i;
    };
    auto skip_space = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    };
    while (i < n) {
        char c = text[i];
        if (c == '"') {
            std::size_t start = i;
            skip_string();
            if (depth != 1) continue;
            std::size_t after = i;
            skip_space();
            if (i >= n || text[i] != ':') continue;  // a value, not a key
            ++i;
            skip_space();
            if (text.substr(start + 1, after - start - 2) != key) continue;
            std::size_t begin = i;
            int inner = 0;
            while (i < n) {
                char v = text[i];
                if (v == '"') {
                    skip_string();
                    continue;
                }
                if (v == '{' || v == '[') ++inner;
                if (v == '}' || v == ']') {
                    if (inner == 0) break;
                    --inner;
                }
                if (v == ',' && inner == 0) break;
                ++i;
            }
            std::size_t end = i;
            while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                                   text[end - 1] == '\r'))
                --end;
            return std::string(text.substr(begin, end - begin));
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++i;
    }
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
        // The bounded reader: an answer nested without end must not take the caller's stack with it.
        auto parsed = json::parse(*text);
        if (!parsed || !parsed->is_object()) continue;
        json::Json reply = json::to_json(*parsed);
        if (reply.contains("event")) {
            impl_->events.push_back(*text);
            continue;
        }
        if (!reply.contains("id") || reply["id"] != id) continue;
        CallAnswer answer;
        answer.ok = reply.value("ok", false);
        if (answer.ok) {
            // The value's own text, as the bridge wrote it: a parse and dump could print numbers differently.
            answer.value = raw_member(*text, "value").value_or("null");
        } else if (reply.contains("error") && reply["error"].is_string()) {
            answer.error = reply["error"].get<std::string>();
        } else {
            answer.error = reply.contains("error") ? reply["error"].dump() : "ошибка без текста";
        }
        return answer;
    }
}

std::vector<std::string> Client::take_events() { return std::exchange(impl_->events, {}); }

std::string HttpAnswer::header(std::string_view name) const {
    auto lower = [](std::string_view s) {
        std::string o(s);
        for (char& c : o)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return o;
    };
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return {};
}

std::expected<HttpAnswer, std::string> http_get(std::uint16_t port, std::string_view target,
                                                std::optional<std::string> host, std::chrono::milliseconds timeout) {
    net::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    stream.expires_after(timeout);
    stream.socket().connect(loopback(port), ec);
    if (ec) return std::unexpected(fmt::format("нет связи на порту {}: {}", port, ec.message()));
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
    if (ec) return std::unexpected(fmt::format("HTTP: {}", ec.message()));
    HttpAnswer out;
    out.status = res.result_int();
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    return out;
}

}  // namespace kv::bridge
