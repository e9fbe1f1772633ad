#include "brain/test_brain.h"

#include "platform/mdns.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "link/constants.h"
#include "link/frame.h"
#include "link/handshake.h"
#include "link/key.h"
#include "link/records.h"
#include "link/spake2.h"
#include "link/upload.h"

namespace kv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace kv::link;
constexpr auto awaitable = asio::use_awaitable;

namespace {

// A pairing Hello whose point bytes decode to no curve point.
SpakeMessage bad_point_message() {
    SpakeMessage m{};
    m[0] = 0x41;
    Bytes32 identity{};
    identity[0] = 1;
    for (std::uint8_t y = 2;; ++y) {
        Bytes32 p{};
        p[0] = y;
        Bytes32 sum{};
        if (crypto_core_ed25519_add(sum.data(), p.data(), identity.data()) != 0) {
            std::copy(p.begin(), p.end(), m.begin() + 1);
            return m;
        }
    }
}

struct Cert {
    X509* x509 = nullptr;
    EVP_PKEY* key = nullptr;
    ~Cert() {
        X509_free(x509);
        EVP_PKEY_free(key);
    }
};

bool make_cert(Cert& c, const Bytes32& seed, bool ecdsa, bool expired) {
    c.key = ecdsa ? EVP_EC_gen("P-256") : EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (!c.key) return false;
    c.x509 = X509_new();
    X509_set_version(c.x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.x509), 1);
    const long day = 24 * 3600;
    X509_gmtime_adj(X509_getm_notBefore(c.x509), expired ? -30 * day : -day);
    X509_gmtime_adj(X509_getm_notAfter(c.x509), expired ? -2 * day : 365 * day);
    X509_NAME* name = X509_get_subject_name(c.x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("korvane-brain"), -1, -1, 0);
    X509_set_issuer_name(c.x509, name);
    X509_set_pubkey(c.x509, c.key);
    // Ed25519 signs the certificate without a separate digest.
    return X509_sign(c.x509, c.key, ecdsa ? EVP_sha256() : nullptr) > 0;
}

std::string message_text(const beast::flat_buffer& b) { return beast::buffers_to_string(b.data()); }

template <class Ws>
asio::awaitable<std::optional<std::string>> next_text(Ws& ws) {
    for (;;) {
        beast::flat_buffer b;
        error_code ec;
        co_await ws.async_read(b, asio::redirect_error(awaitable, ec));
        if (ec) co_return std::nullopt;
        if (ws.got_text()) co_return message_text(b);
    }
}

template <class Ws>
asio::awaitable<void> send_text(Ws& ws, const std::string& text) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), awaitable);
}

template <class Ws>
asio::awaitable<void> send_frame(Ws& ws, const Frame& f) {
    std::string text;
    (void)f.serialize(text);
    co_await send_text(ws, text);
}

template <class Ws>
asio::awaitable<void> send_noise(Ws& ws) {
    co_await ws.async_ping({}, awaitable);
    ws.binary(true);
    const std::string junk = "noise";
    co_await ws.async_write(asio::buffer(junk), awaitable);
}

}  // namespace

struct TestBrain::Impl {
    TestBrainOptions o;
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor link_acceptor{io};
    tcp::acceptor pair_acceptor{io};
    Bytes32 public_key{};
    std::optional<LinkKey> key;
    std::thread thread;
    std::unique_ptr<kv::MdnsPublication> announcement;

    mutable std::mutex m;
    std::vector<nlohmann::json> events;
    std::vector<Bytes32> trusted;
    int wrong_codes = 0;
    bool code_spent = false;
    std::map<std::string, std::string> uploads;  // without a store
    std::map<std::string, std::uint64_t> discarded;  // without a store and without keeping: the sizes seen
    int completes = 0;
    // The digest of an upload whose chunks came in file order, kept as they arrive, so that its check costs
    // no second pass over the bytes at the end.
    struct Running {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        std::uint64_t hashed = 0;
        bool in_order = true;
        Running() { EVP_DigestInit_ex(md, EVP_sha256(), nullptr); }
        ~Running() { EVP_MD_CTX_free(md); }
    };

    bool has(const char* mode) const { return o.modes.count(mode) != 0; }

    // The file line keeps the members in the order written; the copy kept in memory is for lookups.
    void log(const nlohmann::ordered_json& ev) {
        std::lock_guard l(m);
        if (o.log) {
            std::ofstream out(*o.log, std::ios::app);
            out << ev.dump() << '\n';
        }
        events.push_back(nlohmann::json::parse(ev.dump()));
    }
    void log_recv(std::string_view path, const std::string& text) {
        nlohmann::ordered_json ev;
        ev["ev"] = "recv";
        ev["path"] = path;
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_discarded()) {
            ev["msg"] = text;
        } else {
            ev["msg"] = parsed;
        }
        log(ev);
    }
    void log_conn(std::string_view path, std::uint16_t port) {
        nlohmann::ordered_json ev;
        ev["ev"] = "conn";
        ev["path"] = path;
        ev["port"] = port;
        log(ev);
    }

    bool is_trusted(const Bytes32& k) {
        std::lock_guard l(m);
        return std::find(trusted.begin(), trusted.end(), k) != trusted.end();
    }
    std::filesystem::path store_file() const { return *o.store / "trusted-nodes.txt"; }
    void learn(const Bytes32& k) {
        std::lock_guard l(m);
        if (std::find(trusted.begin(), trusted.end(), k) == trusted.end()) trusted.push_back(k);
        if (o.store) {
            std::filesystem::create_directories(*o.store);
            std::ofstream out(store_file(), std::ios::trunc);
            for (const auto& t : trusted) out << encode_hex(t) << '\n';
        }
    }
    void load_store() {
        if (!o.store) return;
        std::ifstream in(store_file());
        std::string line;
        while (std::getline(in, line)) {
            if (auto k = decode_hex_exact<32>(line)) trusted.push_back(*k);
        }
    }

    Device own_device(DeviceRole role = DeviceRole::Brain) const { return Device{o.name, public_key, role}; }

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, bool link) {
        for (;;) {
            error_code ec;
            tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(awaitable, ec));
            if (ec) co_return;
            s.set_option(tcp::no_delay(true), ec);
            if (link) {
                asio::co_spawn(io, serve_link(std::move(s)), asio::detached);
            } else {
                asio::co_spawn(io, serve_pair(std::move(s)), asio::detached);
            }
        }
    }

    // Reads the upgrade request; anything but the expected path gets a 404.
    template <class Stream>
    asio::awaitable<std::optional<http::request<http::string_body>>> read_upgrade(Stream& stream, std::string_view path) {
        beast::flat_buffer b;
        http::request<http::string_body> req;
        co_await http::async_read(stream, b, req, awaitable);
        if (req.target() != path || !websocket::is_upgrade(req)) {
            http::response<http::string_body> res{http::status::not_found, req.version()};
            res.body() = "not here";
            res.prepare_payload();
            co_await http::async_write(stream, res, awaitable);
            co_return std::nullopt;
        }
        co_return req;
    }

    asio::awaitable<void> serve_link(tcp::socket socket) {
        try {
            websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(socket), tls);
            error_code ec;
            co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::redirect_error(awaitable, ec));
            if (ec) {
                // The node refused the certificate, or was no TLS client.
                nlohmann::ordered_json ev;
                ev["ev"] = "tls-refused";
                ev["path"] = "/link";
                log(ev);
                co_return;
            }
            auto req = co_await read_upgrade(ws.next_layer(), "/link");
            if (!req) co_return;
            log_conn("/link", link_acceptor.local_endpoint().port());
            ws.read_message_max(512u << 20);
            co_await ws.async_accept(*req, awaitable);
            co_await link_protocol(ws);
        } catch (const std::exception&) {
            // The node went away; nothing to clean up.
        }
    }

    template <class Ws>
    asio::awaitable<void> link_protocol(Ws& ws) {
        if (has("stall")) {
            while (co_await next_text(ws)) {
            }
            co_return;
        }
        if (has("noise-first")) co_await send_noise(ws);
        Bytes32 nonce{};
        randombytes_buf(nonce.data(), nonce.size());
        if (has("welcome-first")) {
            const Frame welcome{Frame::Welcome{own_device(), sign_with_context(*key, nonce)}};
            co_await send_frame(ws, welcome);
        } else {
            const Frame challenge{Frame::Challenge{nonce}};
            co_await send_frame(ws, challenge);
        }
        auto text = co_await next_text(ws);
        if (!text) co_return;
        log_recv("/link", *text);
        auto frame = Frame::from_text(*text);
        auto* auth = frame ? std::get_if<Frame::Auth>(&frame->body) : nullptr;
        if (!auth || has("close-after-auth") || !is_trusted(auth->device.key) ||
            !verify_with_context(auth->device.key, nonce, auth->signature)) {
            error_code ec;
            co_await ws.async_close(websocket::close_code::policy_error, asio::redirect_error(awaitable, ec));
            co_return;
        }
        Bytes64 sig = has("bad-welcome-signature") ? key->sign_raw(auth->nonce) : sign_with_context(*key, auth->nonce);
        const Frame welcome{Frame::Welcome{own_device(), sig}};
        co_await send_frame(ws, welcome);
        co_await session(ws);
    }

    std::optional<std::filesystem::path> artifact_file(const std::string& sha) const {
        if (!o.store) return std::nullopt;
        return *o.store / "artifacts" / sha;
    }
    std::string held(const std::string& sha) const {
        if (auto f = artifact_file(sha)) {
            std::ifstream in(*f, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
        std::lock_guard l(m);
        auto it = uploads.find(sha);
        return it == uploads.end() ? std::string() : it->second;
    }
    std::uint64_t held_size(const std::string& sha) const {
        if (auto f = artifact_file(sha)) {
            std::error_code ec;
            auto n = std::filesystem::file_size(*f, ec);
            return ec ? 0 : n;
        }
        if (!o.keep_uploads) {
            std::lock_guard l(m);
            auto it = discarded.find(sha);
            return it == discarded.end() ? 0 : it->second;
        }
        return held(sha).size();
    }
    void write_at(const std::string& sha, std::uint64_t offset, std::string_view bytes) {
        if (auto f = artifact_file(sha)) {
            std::filesystem::create_directories(f->parent_path());
            std::fstream out(*f, std::ios::binary | std::ios::in | std::ios::out);
            if (!out) out.open(*f, std::ios::binary | std::ios::out | std::ios::trunc);
            out.seekp(static_cast<std::streamoff>(offset));
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            return;
        }
        std::lock_guard l(m);
        if (!o.keep_uploads) {
            auto& n = discarded[sha];
            n = std::max<std::uint64_t>(n, offset + bytes.size());
            return;
        }
        auto& u = uploads[sha];
        if (offset == u.size()) {
            u.append(bytes);  // the usual case: no zero-filling before the copy
            return;
        }
        if (u.size() < offset + bytes.size()) u.resize(offset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), u.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    static void hash_chunk(std::optional<Running>& running, std::uint64_t offset, std::string_view bytes) {
        if (!running || !running->in_order) return;
        if (offset != running->hashed) {
            running->in_order = false;
            return;
        }
        EVP_DigestUpdate(running->md, bytes.data(), bytes.size());
        running->hashed += bytes.size();
    }
    std::string digest_of(std::optional<Running>& running, const std::string& sha) {
        std::array<std::uint8_t, 32> digest{};
        if (running && running->in_order && running->hashed == held_size(sha)) {
            unsigned len = 0;
            EVP_DigestFinal_ex(running->md, digest.data(), &len);
        } else {
            auto bytes = held(sha);
            SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
        }
        running.reset();
        return encode_hex(digest);
    }
    void forget(const std::string& sha) {
        if (auto f = artifact_file(sha)) {
            std::error_code ec;
            std::filesystem::remove(*f, ec);
            return;
        }
        std::lock_guard l(m);
        uploads.erase(sha);
        discarded.erase(sha);
    }

    template <class Ws>
    asio::awaitable<void> session(Ws& ws) {
        if (has("close-after-welcome")) {
            error_code ec;
            co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(awaitable, ec));
            co_return;
        }
        if (has("silent-after-welcome")) {
            // Nothing is read any more, so pings go unanswered.
            asio::steady_timer forever(io, std::chrono::hours(24));
            error_code ec;
            co_await forever.async_wait(asio::redirect_error(awaitable, ec));
            co_return;
        }
        if (has("garbage")) co_await send_text(ws, std::string("это не JSON"));
        if (has("unknown-kind")) co_await send_text(ws, std::string(R"({"frame":"bogus"})"));
        std::string current;  // the artifact being uploaded
        std::optional<Running> running;  // its digest so far
        std::uint64_t offered_size = 0;
        // One buffer for the whole session, sized for a chunk: growing a fresh one per message copies it over
        // and over.
        beast::flat_buffer b;
        b.reserve(kChunkSize + 64);
        for (;;) {
            b.clear();
            co_await ws.async_read(b, awaitable);
            if (!ws.got_text()) {
                auto view = b.cdata();
                std::string_view data(static_cast<const char*>(view.data()), view.size());
                if (data.size() < 8 || current.empty()) continue;
                std::uint64_t offset = 0;
                for (int i = 0; i < 8; ++i) offset = (offset << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
                std::string_view bytes(data.data() + 8, data.size() - 8);
                nlohmann::ordered_json ev;
                ev["ev"] = "chunk";
                ev["offset"] = offset;
                ev["len"] = bytes.size();
                log(ev);
                write_at(current, offset, bytes);
                if (o.keep_uploads) hash_chunk(running, offset, bytes);
                if (o.chunk_delay_ms > 0) {
                    asio::steady_timer t(io, std::chrono::milliseconds(o.chunk_delay_ms));
                    co_await t.async_wait(awaitable);
                }
                continue;
            }
            auto text = message_text(b);
            log_recv("/link", text);
            auto frame = Frame::from_text(text);
            if (!frame) continue;
            std::vector<Frame> replies;
            if (auto* d = std::get_if<Frame::Deliver>(&frame->body)) {
                if (has("reject")) {
                    replies.push_back(Frame{Frame::Reject{d->item.id, "не возьму"}});
                } else if (!has("no-ack")) {
                    replies.push_back(Frame{Frame::Ack{d->item.id}});
                    if (auto a = o.answers.find(d->item.kind); a != o.answers.end() && !has("mute")) {
                        if (auto p = o.parts.find(d->item.kind); p != o.parts.end())
                            for (const auto& part : p->second) replies.push_back(Frame{Frame::AnswerPart{d->item.id, part}});
                        replies.push_back(Frame{Frame::Answer{d->item.id, a->second}});
                    }
                }
            } else if (auto* offer = std::get_if<Frame::Offer>(&frame->body)) {
                current = offer->artifact.sha256;
                offered_size = offer->artifact.size;
                running.emplace();
                if (held_size(current) != 0) running->in_order = false;  // resumed: the head came earlier
                if (!o.store && o.keep_uploads) {
                    std::lock_guard l(m);
                    uploads[current].reserve(offer->artifact.size);
                }
                if (has("have")) {
                    replies.push_back(Frame{Frame::Resume{current, Reply{Reply::Kind::Have, 0}}});
                } else {
                    replies.push_back(Frame{Frame::Resume{current, Reply{Reply::Kind::Need, held_size(current)}}});
                }
            } else if (auto* c = std::get_if<Frame::Complete>(&frame->body)) {
                // Kept bytes are checked by their digest; a sink only counts them.
                const bool whole = o.keep_uploads ? digest_of(running, c->sha256) == c->sha256
                                                  : held_size(c->sha256) == offered_size;
                int n;
                {
                    std::lock_guard l(m);
                    n = ++completes;
                }
                bool corrupt = !whole || has("corrupt-always") || (has("corrupt-once") && n == 1);
                if (corrupt) {
                    forget(c->sha256);
                    replies.push_back(Frame{Frame::Stored{c->sha256, Outcome{Outcome::Kind::Corrupt, {}}}});
                } else {
                    auto f = artifact_file(c->sha256);
                    replies.push_back(Frame{Frame::Stored{c->sha256, Outcome{Outcome::Kind::Stored, f ? f->string() : "memory:" + c->sha256}}});
                }
                // A sink holds nothing afterwards: the same artifact offered again is sent whole again.
                if (!o.keep_uploads) forget(c->sha256);
                current.clear();
            } else if (has("mute") && (std::holds_alternative<Frame::State>(frame->body) ||
                                       std::holds_alternative<Frame::Command>(frame->body))) {
                // Takes the question and never says a word back.
            } else if (auto* st = std::get_if<Frame::State>(&frame->body)) {
                auto it = o.states.find(st->what);
                replies.push_back(Frame{Frame::StateIs{st->what, it == o.states.end() ? nlohmann::json() : it->second}});
            } else if (auto* cmd = std::get_if<Frame::Command>(&frame->body)) {
                replies.push_back(Frame{Frame::CommandTaken{cmd->id, cmd->action, o.command_error}});
            }
            for (const Frame& r : replies) co_await send_frame(ws, r);
        }
    }

    asio::awaitable<void> serve_pair(tcp::socket socket) {
        try {
            websocket::stream<tcp::socket> ws(std::move(socket));
            auto req = co_await read_upgrade(ws.next_layer(), "/pair");
            if (!req) co_return;
            log_conn("/pair", pair_acceptor.local_endpoint().port());
            co_await ws.async_accept(*req, awaitable);
            co_await pair_protocol(ws);
        } catch (const std::exception&) {
        }
    }

    bool code_open() {
        std::lock_guard l(m);
        return o.code && !code_spent && wrong_codes < 5;
    }
    void wrong_code() {
        {
            std::lock_guard l(m);
            ++wrong_codes;
        }
        nlohmann::ordered_json ev;
        ev["ev"] = "wrong-code";
        log(ev);
    }

    template <class Ws>
    asio::awaitable<void> pair_protocol(Ws& ws) {
        if (has("pair-close") || !code_open()) co_return;
        auto text = co_await next_text(ws);
        if (!text) co_return;
        log_recv("/pair", *text);
        auto hello = from_text<Hello>(*text);
        if (!hello) co_return;

        auto spake = Spake2::start(SpakeSide::A, *o.code, BRAIN_IDENTITY, NODE_IDENTITY);
        SpakeMessage mine = has("pair-bad-point") ? bad_point_message() : spake.message();
        auto shared = spake.finish(hello->spake);
        if (!shared) {
            wrong_code();
            co_return;
        }
        std::vector<std::uint8_t> transcript(hello->spake.begin(), hello->spake.end());
        transcript.insert(transcript.end(), mine.begin(), mine.end());
        Device me = own_device(has("pair-role-node") ? DeviceRole::Node : DeviceRole::Brain);
        Confirm confirm{me, confirm_tag(*shared, transcript, BRAIN_IDENTITY, me)};
        Hello my_hello{std::vector<std::uint8_t>(mine.begin(), mine.end())};

        if (has("pair-trickle")) {
            // One byte at a time as binary messages, for ever: a peer that would hold a pairing open.
            for (;;) {
                ws.binary(true);
                const char byte = 'x';
                co_await ws.async_write(asio::buffer(&byte, 1), awaitable);
                asio::steady_timer t(io, std::chrono::milliseconds(50));
                co_await t.async_wait(awaitable);
            }
        }
        if (has("pair-slow-text")) {
            // A text message of 1000 bytes announced whole, then its bytes one at a time, 50 ms apart.
            const unsigned char head[] = {0x81, 126, 0x03, 0xE8};
            co_await asio::async_write(ws.next_layer(), asio::buffer(head), awaitable);
            for (int i = 0; i < 1000; ++i) {
                const char byte = ' ';
                co_await asio::async_write(ws.next_layer(), asio::buffer(&byte, 1), awaitable);
                asio::steady_timer t(io, std::chrono::milliseconds(50));
                co_await t.async_wait(awaitable);
            }
            co_return;
        }
        if (has("pair-huge")) {
            // Just under the WebSocket library's default message limit, as small JSON values as can be.
            std::string huge = "[0";
            while (huge.size() < (16u << 20) - 3) huge += ",0";
            huge += "]";
            co_await send_text(ws, huge);
            co_return;
        }
        if (has("pair-noise-first")) co_await send_noise(ws);
        const std::string hello_text = *to_json(my_hello);
        const std::string confirm_text = *to_json(confirm);
        const bool confirm_first = has("pair-confirm-first");
        co_await send_text(ws, confirm_first ? confirm_text : hello_text);
        co_await send_text(ws, confirm_first ? hello_text : confirm_text);
        auto reply = co_await next_text(ws);
        if (!reply) {
            wrong_code();
            co_return;
        }
        log_recv("/pair", *reply);
        auto node = from_text<Confirm>(*reply);
        if (!node || node->tag != confirm_tag(*shared, transcript, NODE_IDENTITY, node->device)) {
            wrong_code();
            co_return;
        }
        learn(node->device.key);
        {
            std::lock_guard l(m);
            code_spent = true;
        }
        nlohmann::ordered_json ev;
        ev["ev"] = "paired";
        ev["name"] = node->device.name;
        ev["key"] = encode_hex(node->device.key);
        log(ev);
    }
};

TestBrain::TestBrain(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestBrain::~TestBrain() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<std::unique_ptr<TestBrain>, std::string> TestBrain::start(TestBrainOptions options) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium"));
    auto impl = std::make_unique<Impl>();
    impl->o = std::move(options);
    impl->key.emplace(impl->o.seed);
    impl->public_key = impl->key->public_key();
    impl->trusted = impl->o.trust;
    impl->load_store();

    if (!configure_brain_tls(impl->tls.native_handle(), impl->o.seed, impl->has("ecdsa-cert"), impl->has("expired-cert")))
        return std::unexpected(std::string("no certificate"));

    error_code ec;
    auto address = asio::ip::make_address(impl->o.listen, ec);
    if (ec) return std::unexpected("--listen: " + ec.message());
    // The pairing port is the next one, so with port 0 a free pair is looked for.
    for (int tries = 0;; ++tries) {
        impl->link_acceptor = tcp::acceptor(impl->io);
        impl->pair_acceptor = tcp::acceptor(impl->io);
        auto open = [&](tcp::acceptor& a, std::uint16_t port) {
            a.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
            if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec) a.bind({address, port}, ec);
            if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
            return !ec;
        };
        if (!open(impl->link_acceptor, impl->o.link_port)) return std::unexpected("link port: " + ec.message());
        auto link_port = impl->link_acceptor.local_endpoint().port();
        if (open(impl->pair_acceptor, static_cast<std::uint16_t>(link_port + 1))) break;
        if (impl->o.link_port != 0 || tries > 50) return std::unexpected("pair port: " + ec.message());
    }
    asio::co_spawn(impl->io, impl->accept_loop(impl->link_acceptor, true), asio::detached);
    asio::co_spawn(impl->io, impl->accept_loop(impl->pair_acceptor, false), asio::detached);
    auto* raw = impl.get();
    impl->thread = std::thread([raw] {
        pthread_setname_np(pthread_self(), "test-brain");
        raw->io.run();
    });
    auto brain = std::unique_ptr<TestBrain>(new TestBrain(std::move(impl)));
    if (brain->impl_->o.announce) {
        kv::MdnsAnnouncement a;
        a.instance = brain->impl_->o.name;
        a.service_type = "_korvane._tcp.local.";
        a.port = brain->link_port();
        if (brain->impl_->o.code) a.txt.push_back("pair=" + *brain->impl_->o.code);
        if (!address.is_loopback()) a.ipv4 = brain->impl_->o.listen;
        auto published = kv::publish_mdns(std::move(a), std::chrono::seconds(10));
        if (!published) return std::unexpected("--announce: " + published.error());
        brain->impl_->announcement = std::move(*published);
    }
    return brain;
}

std::uint16_t TestBrain::link_port() const { return impl_->link_acceptor.local_endpoint().port(); }
std::uint16_t TestBrain::pair_port() const { return impl_->pair_acceptor.local_endpoint().port(); }
const Bytes32& TestBrain::public_key() const { return impl_->public_key; }

std::vector<nlohmann::json> TestBrain::events() const {
    std::lock_guard l(impl_->m);
    return impl_->events;
}

std::vector<nlohmann::json> TestBrain::received(const std::string& frame, const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events())
        if (e["ev"] == "recv" && e["msg"].is_object() && e["msg"]["frame"] == frame &&
            (kind.empty() || e["msg"]["item"]["kind"] == kind))
            out.push_back(e["msg"]);
    return out;
}

bool TestBrain::trusts(const Bytes32& node_key) const { return impl_->is_trusted(node_key); }
std::string TestBrain::artifact(const std::string& sha256) const { return impl_->held(sha256); }

bool configure_brain_tls(void* ssl_ctx, const Bytes32& seed, bool ecdsa, bool expired) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    Cert cert;
    if (!make_cert(cert, seed, ecdsa, expired)) return false;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    return SSL_CTX_use_certificate(ctx, cert.x509) == 1 && SSL_CTX_use_PrivateKey(ctx, cert.key) == 1;
}

std::expected<Device, std::string> pair_as_node(const std::string& host, std::uint16_t port, Device own,
                                               const std::string& code) {
    auto normal = normalize_code(code);
    if (!normal) return std::unexpected(normal.error().message());
    auto started = pair_start(std::move(own), *normal);
    if (!started) return std::unexpected(started.error().message());
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    error_code ec;
    tcp::resolver resolver(io);
    auto found = resolver.resolve(host, std::to_string(port), ec);
    if (!ec) asio::connect(ws.next_layer(), found, ec);
    if (!ec) ws.handshake(fmt::format("{}:{}", host, port), "/pair", ec);
    if (ec) return std::unexpected(ec.message());
    ws.text(true);
    ws.write(asio::buffer(*to_json(started->second)), ec);
    if (ec) return std::unexpected(ec.message());
    auto read = [&]() -> std::expected<std::string, std::string> {
        for (;;) {
            beast::flat_buffer b;
            ws.read(b, ec);
            if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset)
                return std::unexpected(std::string("сопряжение оборвалось на полуслове"));
            if (ec) return std::unexpected(ec.message());
            if (ws.got_text()) return message_text(b);
        }
    };
    auto hello_text = read();
    if (!hello_text) return std::unexpected(hello_text.error());
    auto hello = from_text<Hello>(*hello_text);
    if (!hello) return std::unexpected(hello.error().message());
    auto confirm_text = read();
    if (!confirm_text) return std::unexpected(confirm_text.error());
    auto confirm = from_text<Confirm>(*confirm_text);
    if (!confirm) return std::unexpected(confirm.error().message());
    auto finished = pair_finish(std::move(started->first), *hello, *confirm);
    if (!finished) return std::unexpected(finished.error().message());
    ws.write(asio::buffer(*to_json(finished->second)), ec);
    if (ec) return std::unexpected(ec.message());
    return finished->first;
}

std::expected<TestBrainOptions, std::string> parse_brain_args(const std::vector<std::string>& args) {
    TestBrainOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--announce") {
            o.announce = true;
            continue;
        }
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        auto v = value();
        if (!v) return std::unexpected(a + ": value missing");
        if (a == "--listen") {
            o.listen = *v;
        } else if (a == "--link-port") {
            o.link_port = static_cast<std::uint16_t>(std::stoul(*v));
        } else if (a == "--name") {
            o.name = *v;
        } else if (a == "--seed" || a == "--trust") {
            auto k = decode_hex_exact<32>(*v);
            if (!k) return std::unexpected(a + ": " + k.error());
            if (a == "--seed") {
                o.seed = *k;
            } else {
                o.trust.push_back(*k);
            }
        } else if (a == "--code") {
            o.code = *v;
        } else if (a == "--store") {
            o.store = *v;
        } else if (a == "--log") {
            o.log = *v;
        } else if (a == "--mode") {
            o.modes.insert(*v);
        } else if (a == "--chunk-delay-ms") {
            o.chunk_delay_ms = std::stoi(*v);
        } else if (a == "--command-error") {
            o.command_error = *v;
        } else if (a == "--answer" || a == "--part" || a == "--state") {
            auto eq = v->find('=');
            if (eq == std::string::npos) return std::unexpected(a + ": NAME=VALUE expected");
            auto name = v->substr(0, eq), rest = v->substr(eq + 1);
            if (a == "--answer") {
                o.answers[name] = rest;
            } else if (a == "--part") {
                o.parts[name].push_back(rest);
            } else {
                auto j = nlohmann::json::parse(rest, nullptr, false);
                if (j.is_discarded()) return std::unexpected(a + ": not JSON");
                o.states[name] = j;
            }
        } else {
            return std::unexpected(a + ": unknown argument");
        }
    }
    return o;
}

}  // namespace kv::testing
