#include "gateway/fake_gateway.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fstream>

namespace kv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

const char* const kGatewayFinalPayload =
    R"({"result":{"meta":{"agentMeta":{"model":"claude-haiku-4-5","provider":"anthropic"}},"payloads":[{"text":"Привет!"}]},)"
    R"("status":"ok","usage":{"cacheRead":0,"input":1200,"output":300}})";

struct FakeGateway::State {
    using Silent = GatewayScript::Silent;
    GatewayScript script;
    mutable std::mutex m;
    std::deque<std::vector<GatewayStep>> asks;
    std::vector<GatewayFrame> frames;
    std::optional<std::string> log_file;
    std::vector<std::shared_ptr<tcp::socket>> open;
    std::atomic<int> connections{0};
    std::atomic<int> logins{0};
    std::atomic<bool> stopping{false};

    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread accept_thread;
    std::vector<std::thread> conn_threads;

    void record(GatewayFrame f) {
        std::lock_guard l(m);
        if (log_file) {
            json line = json::object();
            line["conn"] = f.conn;
            line["raw"] = f.raw;
            line["sorted"] = f.sorted;
            line["signature"] = f.signature ? json(*f.signature) : json(nullptr);
            line["key"] = f.key ? json(*f.key) : json(nullptr);
            // Keys in the order they are documented, whatever the map does.
            std::ofstream(*log_file, std::ios::app)
                << fmt::format(R"({{"conn":{},"raw":{},"sorted":{},"signature":{},"key":{}}})", f.conn,
                               line["raw"].dump(-1, ' ', false, json::error_handler_t::replace), line["sorted"].dump(),
                               line["signature"].dump(), line["key"].dump())
                << '\n';
        }
        frames.push_back(std::move(f));
    }

    std::vector<GatewayStep> next_ask() {
        std::lock_guard l(m);
        if (!asks.empty()) {
            auto s = std::move(asks.front());
            asks.pop_front();
            return s;
        }
        return {{GatewayStep::Kind::delta, "При"}, {GatewayStep::Kind::delta, "вет!"},
                {GatewayStep::Kind::final, kGatewayFinalPayload}};
    }

    static std::optional<std::string> b64url_decode(const std::string& s) {
        std::string out(s.size(), '\0');
        std::size_t n = 0;
        if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr, &n,
                              nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
            return std::nullopt;
        out.resize(n);
        return out;
    }

    // Rebuilds the signed text from what the client sent and checks it against the key it sent.
    static bool verifies(const json& p, const std::string& nonce) {
        try {
            const json& d = p.at("device");
            const json& auth = p.at("auth");
            std::string token = auth.contains("deviceToken") ? auth.at("deviceToken").get<std::string>()
                                                             : auth.at("token").get<std::string>();
            std::string scopes;
            for (const auto& s : p.at("scopes")) scopes += (scopes.empty() ? "" : ",") + s.get<std::string>();
            std::string text = fmt::format("v3|{}|{}|{}|{}|{}|{}|{}|{}|{}|", d.at("id").get<std::string>(),
                                           p.at("client").at("id").get<std::string>(),
                                           p.at("client").at("mode").get<std::string>(),
                                           p.at("role").get<std::string>(), scopes, d.at("signedAt").get<std::uint64_t>(),
                                           token, d.at("nonce").get<std::string>(),
                                           p.at("client").at("platform").get<std::string>());
            auto key = b64url_decode(d.at("publicKey").get<std::string>());
            auto sig = b64url_decode(d.at("signature").get<std::string>());
            if (!key || key->size() != 32 || !sig || sig->size() != 64) return false;
            if (d.at("nonce").get<std::string>() != nonce) return false;
            return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                               reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                               reinterpret_cast<const unsigned char*>(key->data())) == 0;
        } catch (const std::exception&) {
            return false;
        }
    }

    void serve(std::shared_ptr<tcp::socket> sock) {
        try {
            beast::flat_buffer buf;
            http::request<http::string_body> req;
            http::read(*sock, buf, req);
            if (!websocket::is_upgrade(req)) {
                int status = 404;
                std::chrono::milliseconds delay{0};
                if (req.target() == "/health") {
                    std::lock_guard l(m);
                    status = script.health_status;
                    delay = script.health_delay;
                }
                std::this_thread::sleep_for(delay);
                http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
                res.body() = "{}";
                res.keep_alive(false);
                res.prepare_payload();
                http::write(*sock, res);
                ::shutdown(sock->native_handle(), SHUT_RDWR);
                return;
            }
            Silent silent = Silent::none;
            {
                std::lock_guard l(m);
                silent = script.silent;
            }
            if (silent == Silent::upgrade) {
                ++connections;
                // Taken and never answered: the reads end only when the other side goes.
                char byte = 0;
                boost::system::error_code ec;
                while (!ec) sock->read_some(asio::buffer(&byte, 1), ec);
                return;
            }
            websocket::stream<tcp::socket&> ws(*sock);
            ws.accept(req);
            talk(ws, req);
        } catch (const std::exception&) {
        }
    }

    void talk(websocket::stream<tcp::socket&>& ws, const http::request<http::string_body>& req) {
        int conn = ++connections;
        GatewayScript s;
        {
            std::lock_guard l(m);
            s = script;
        }
        (void)req;
        ws.text(true);
        auto send = [&](const json& j) { ws.write(asio::buffer(j.dump())); };
        for (const std::string& noise : s.before_challenge) ws.write(asio::buffer(noise));
        std::string nonce = fmt::format("nonce-{}", conn);
        if (s.send_challenge) {
            json payload = s.numeric_nonce ? json{{"nonce", 12345}} : json{{"nonce", nonce}};
            send(json{{"event", "connect.challenge"}, {"payload", payload}, {"type", "event"}});
        }
        int answered = 0;
        bool silent = s.silent == Silent::asks;
        if (s.silent == Silent::login) s.login = GatewayScript::Login::silence;
        for (;;) {
            beast::flat_buffer buf;
            ws.read(buf);
            if (!ws.got_text()) continue;
            GatewayFrame f;
            f.conn = conn;
            f.raw = beast::buffers_to_string(buf.data());
            json j = json::parse(f.raw, nullptr, false);
            f.sorted = !j.is_discarded() && j.dump(-1, ' ', false, json::error_handler_t::replace) == f.raw;
            std::string method = j.is_object() && j.contains("method") && j["method"].is_string() ? j["method"].get<std::string>() : "";
            std::string id = j.is_object() && j.contains("id") && j["id"].is_string() ? j["id"].get<std::string>() : "";
            if (method == "connect") {
                const json& p = j.contains("params") ? j["params"] : json();
                bool ok = verifies(p, nonce);
                f.signature = ok;
                if (s.device_key) {
                    try {
                        f.key = p.at("device").at("publicKey").get<std::string>() == *s.device_key;
                    } catch (const std::exception&) {
                        f.key = false;
                    }
                }
                std::string token;
                try {
                    const json& a = p.at("auth");
                    token = a.contains("deviceToken") ? a["deviceToken"].get<std::string>() : a.at("token").get<std::string>();
                } catch (const std::exception&) {
                }
                record(std::move(f));
                if (s.login == GatewayScript::Login::silence) continue;
                if (s.login == GatewayScript::Login::without_ok) {
                    send(json{{"id", id}, {"payload", json::object()}, {"type", "res"}});
                    continue;
                }
                if (s.login == GatewayScript::Login::refuse) {
                    send(json{{"id", id}, {"ok", false}, {"type", "res"}});
                    continue;
                }
                if (!ok) {
                    send(json{{"error", {{"message", "подпись не сошлась"}}}, {"id", id}, {"ok", false}, {"type", "res"}});
                    continue;
                }
                if (s.token && token != *s.token) {
                    send(json{{"error", {{"message", "токен не тот"}}}, {"id", id}, {"ok", false}, {"type", "res"}});
                    continue;
                }
                ++logins;
                send(json{{"id", id}, {"ok", true}, {"payload", {{"protocol", 4}}}, {"type", "res"}});
                continue;
            }
            record(std::move(f));
            if (method != "agent" || silent) continue;
            for (const GatewayStep& step : next_ask()) {
                using K = GatewayStep::Kind;
                switch (step.kind) {
                    case K::ack:
                        send(json{{"id", id}, {"ok", true}, {"payload", {{"status", "accepted"}}}, {"type", "res"}});
                        break;
                    case K::delta:
                    case K::foreign_delta:
                        send(json{{"event", "agent"},
                                  {"payload",
                                   {{"data", {{"delta", step.text}}},
                                    {"runId", step.kind == K::delta ? id : "korvane-other"},
                                    {"stream", "assistant"}}},
                                  {"type", "event"}});
                        if (s.on_delta_sent) s.on_delta_sent(step.text);
                        std::this_thread::sleep_for(s.delta_gap);
                        break;
                    case K::final:
                        send(json{{"id", id}, {"ok", true}, {"payload", json::parse(step.text)}, {"type", "res"}});
                        break;
                    case K::refuse: {
                        json r{{"id", id}, {"ok", false}, {"type", "res"}};
                        if (!step.text.empty()) r["error"] = {{"message", step.text}};
                        send(r);
                        break;
                    }
                    case K::silence: silent = true; break;
                    case K::close: ws.close(websocket::close_code::normal); return;
                    case K::drop: {
                        boost::system::error_code ignored;
                        ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
                        ws.next_layer().close(ignored);
                        return;
                    }
                    case K::raw: ws.write(asio::buffer(step.text)); break;
                }
                if (silent) break;
            }
            if (s.close_after_asks > 0 && ++answered >= s.close_after_asks) {
                ws.close(websocket::close_code::normal);
                return;
            }
        }
    }
};

FakeGateway::FakeGateway(GatewayScript script, std::uint16_t port)
    : state_(std::make_shared<State>()), connections_(state_->connections), logins_(state_->logins) {
    state_->script = std::move(script);
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    state_->acceptor.open(at.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(at);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    state_->accept_thread = std::thread([st = state_] {
        for (;;) {
            auto sock = std::make_shared<tcp::socket>(st->io);
            beast::error_code ec;
            st->acceptor.accept(*sock, ec);
            if (st->stopping) return;
            if (ec) continue;
            // As the runtime's own socket library does: each frame goes out at once, not behind the last one's ack.
            sock->set_option(tcp::no_delay(true), ec);
            std::lock_guard l(st->m);
            st->open.push_back(sock);
            st->conn_threads.emplace_back([st, sock] { st->serve(sock); });
        }
    });
}

FakeGateway::~FakeGateway() {
    state_->stopping = true;
    // shutdown wakes the blocked accept and reads; the threads then end and are joined.
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
    state_->accept_thread.join();
    close_connections();
    std::vector<std::thread> threads;
    {
        std::lock_guard l(state_->m);
        threads.swap(state_->conn_threads);
    }
    for (auto& t : threads) t.join();
}

void FakeGateway::script_ask(std::vector<GatewayStep> steps) {
    std::lock_guard l(state_->m);
    state_->asks.push_back(std::move(steps));
}

void FakeGateway::set_health(int status) {
    std::lock_guard l(state_->m);
    state_->script.health_status = status;
}

void FakeGateway::close_connections() {
    std::lock_guard l(state_->m);
    for (auto& s : state_->open) ::shutdown(s->native_handle(), SHUT_RDWR);
    state_->open.clear();
}

std::vector<GatewayFrame> FakeGateway::frames() const {
    std::lock_guard l(state_->m);
    return state_->frames;
}

void FakeGateway::log_to(std::string file) {
    std::lock_guard l(state_->m);
    state_->log_file = std::move(file);
}

}  // namespace kv::testing
