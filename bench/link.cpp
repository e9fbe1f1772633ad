// The link's costs: a 256 MiB upload through the channel to the in-process test brain against plain TLS on
// loopback with the same certificate pushing the same bytes in 256 KiB writes, and the request round trip
// against a bare WebSocket-over-TLS echo. Figures only.
#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench.h"
#include "brain/test_brain.h"
#include "link/channel.h"
#include "link/upload.h"
#include "testing/testing.h"

using namespace kv::link;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kTotal = 256u << 20;

Bytes32 seed_of(std::uint8_t b) {
    Bytes32 s{};
    s.fill(b);
    return s;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A TLS server on loopback that reads everything and answers one byte at the end.
double plain_tls_seconds(const std::vector<char>& block, std::string& version) {
    asio::io_context io;
    asio::ssl::context server_tls(asio::ssl::context::tls_server);
    kv::testing::configure_brain_tls(server_tls.native_handle(), seed_of(2));
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
        asio::ssl::stream<tcp::socket> s(acceptor.accept(), server_tls);
        s.handshake(asio::ssl::stream_base::server);
        std::vector<char> buf(1 << 20);
        std::size_t got = 0;
        while (got < kTotal) got += s.read_some(asio::buffer(buf));
        char one = 1;
        asio::write(s, asio::buffer(&one, 1));
    });
    asio::io_context cio;
    asio::ssl::context client_tls(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(client_tls.native_handle(), TLS1_2_VERSION);
    asio::ssl::stream<tcp::socket> c(cio, client_tls);
    c.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    c.next_layer().set_option(tcp::no_delay(true));
    c.handshake(asio::ssl::stream_base::client);
    version = fmt::format("{} {}", SSL_get_version(c.native_handle()), SSL_get_cipher_name(c.native_handle()));
    auto t0 = Clock::now();
    for (std::size_t sent = 0; sent < kTotal; sent += block.size()) asio::write(c, asio::buffer(block));
    char one = 0;
    asio::read(c, asio::buffer(&one, 1));
    double s = seconds_since(t0);
    server.join();
    return s;
}

// WebSocket over TLS echoing each text message.
std::vector<double> echo_round_trips(int n) {
    asio::io_context io;
    asio::ssl::context server_tls(asio::ssl::context::tls_server);
    kv::testing::configure_brain_tls(server_tls.native_handle(), seed_of(2));
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
        websocket::stream<asio::ssl::stream<tcp::socket>> ws(acceptor.accept(), server_tls);
        ws.next_layer().handshake(asio::ssl::stream_base::server);
        ws.accept();
        beast::error_code ec;
        for (;;) {
            beast::flat_buffer b;
            ws.read(b, ec);
            if (ec) return;
            ws.text(true);
            ws.write(b.data(), ec);
            if (ec) return;
        }
    });
    asio::io_context cio;
    asio::ssl::context client_tls(asio::ssl::context::tls_client);
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(cio, client_tls);
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake(fmt::format("127.0.0.1:{}", port), "/link");
    std::vector<double> samples;
    const std::string msg = R"({"frame":"answer","id":"0123456789abcdef0123456789abcdef","text":"ok"})";
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        ws.text(true);
        ws.write(asio::buffer(msg));
        beast::flat_buffer b;
        ws.read(b);
        samples.push_back(seconds_since(t0) * 1000.0);
    }
    ws.close(websocket::close_code::normal);
    server.join();
    return samples;
}

}  // namespace

int main() {
    kv::Runtime rt;
    kv::testing::TempDir tmp;
    const LinkKey node_key = signing_key_from_seed(seed_of(1));
    kv::testing::TestBrainOptions o;
    o.seed = seed_of(2);
    o.trust.push_back(node_key.public_key());
    o.answers["ask"] = "ok";
    // The brain is a sink that counts the bytes: what is measured is the link, not the brain copying 256 MiB
    // into fresh memory and hashing it, which on its one thread took longer than the whole transfer.
    o.keep_uploads = false;
    auto brain = kv::testing::TestBrain::start(std::move(o));
    if (!brain) {
        std::fprintf(stderr, "test brain: %s\n", brain.error().c_str());
        return 1;
    }
    auto queue = Queue::open(tmp / "queue");
    auto channel = LinkChannel::make(std::move(*queue), node_key, Device{"bench", node_key.public_key(), DeviceRole::Node},
                                     signing_key_from_seed(seed_of(2)).public_key());
    std::vector<Route> routes{Route::make("127.0.0.1", (*brain)->link_port(), RouteKind::Manual)};
    auto loop = kv::spawn(run_connection(routes, channel, nullptr), "link");
    while (channel->status().kind != LinkStatus::Kind::Online) std::this_thread::sleep_for(1ms);

    std::vector<char> block(kChunkSize);
    std::uint32_t x = 1;
    for (auto& c : block) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    {
        std::FILE* f = std::fopen((tmp / "big.bin").c_str(), "wb");
        for (std::size_t n = 0; n < kTotal; n += block.size()) std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }
    auto artifact = *hash_file(tmp / "big.bin");
    auto queued = [&] {
        return kv::block_on([](LinkChannel* c) -> kv::Task<std::size_t> {
            auto q = co_await c->queue.lock();
            co_return q->items().size();
        }(channel.get()));
    };
    // Rounds of the link and its reference in turn, each figure their median: the machine is shared, and a
    // single pair may fall on a moment of other load.
    std::vector<double> link_runs, plain_runs;
    std::string version;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        (void)kv::block_on(channel->enqueue(*artifact_offer_item(artifact, tmp / "big.bin")));
        while (queued() != 0) std::this_thread::sleep_for(1ms);
        link_runs.push_back(seconds_since(t0));
        plain_runs.push_back(plain_tls_seconds(block, version));
    }
    const double link_s = kv::bench::quantile(link_runs, 0.5);
    const double plain_s = kv::bench::quantile(plain_runs, 0.5);
    const double mib = static_cast<double>(kTotal) / (1 << 20);
    kv::bench::print({"link upload of 256 MiB to the test brain, median of 3", mib / link_s, "MiB/s",
                      "plain TLS on loopback (" + version + ")", mib / plain_s, "ratio ≥ 0.5"});
    std::printf("upload ratio: %.2f\n", plain_s / link_s);

    std::vector<double> rtt;
    for (int i = 0; i < 200; ++i) {
        auto t = Clock::now();
        auto rx = kv::block_on(channel->request("ask", nlohmann::json::object()));
        auto answer = kv::block_on(kv::timeout(10s, rx->recv()));
        if (!answer || !*answer) {
            std::fprintf(stderr, "request %d got no answer\n", i);
            return 1;
        }
        rtt.push_back(seconds_since(t) * 1000.0);
    }
    auto echo = echo_round_trips(200);
    kv::bench::print({"request round trip p50", kv::bench::quantile(rtt, 0.5), "ms", "WebSocket-over-TLS echo p50",
                      kv::bench::quantile(echo, 0.5), ""});
    kv::bench::print({"request round trip p99", kv::bench::quantile(rtt, 0.99), "ms", "WebSocket-over-TLS echo p99",
                      kv::bench::quantile(echo, 0.99), ""});
    std::fflush(stdout);
    _exit(0);  // the channel's task runs for ever
}
