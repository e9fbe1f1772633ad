// Round trip of one command over the bridge socket (get_config), the figure the page feels on every poll,
// beside the round trip of the same bytes over a bare loopback TCP connection: what the machine gives.
// build/bin/bench-bridge [calls]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "command_bridge.h"
#include "testing/testing.h"

using namespace kv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmUp = 50;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w, n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r, n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A request of `request` bytes answered by `answer` bytes over one loopback TCP connection, no framing, no
// dispatch: the floor under the bridge's figure.
std::vector<double> loopback_round_trips(int rounds, std::size_t request, std::size_t answer) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return {};
    std::thread echo([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string in(request, 0), out(answer, 'x');
        while (read_exact(fd, in.data(), in.size()) && write_all(fd, out.data(), out.size())) {
        }
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<double> ms;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string out(request, 'x'), in(answer, 0);
        for (int i = 0; i < rounds + kWarmUp; ++i) {
            auto t0 = Clock::now();
            if (!write_all(fd, out.data(), out.size()) || !read_exact(fd, in.data(), in.size())) break;
            if (i >= kWarmUp) ms.push_back(ms_since(t0));
        }
    }
    ::close(fd);
    echo.join();
    ::close(listener);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state("KORVANE_STATE_DIR", (dir / "state").string());
    bench::CommandBridge rig;
    if (!rig.start(dir / "state")) return 1;
    std::vector<double> ms;
    std::size_t answer_size = 0;
    for (int i = 0; i < rounds + kWarmUp; ++i) {
        auto t0 = Clock::now();
        auto a = rig.client->call("get_config", "{}", std::chrono::seconds(5));
        double took = ms_since(t0);
        if (!a || !a->ok) {
            std::fprintf(stderr, "call failed\n");
            return 1;
        }
        answer_size = a->value.size();
        if (i >= kWarmUp) ms.push_back(took);
    }
    rig.server->stop();
    // The same sizes as the call's messages: {"id":N,"cmd":"get_config","args":{}} and the answer around the value.
    auto floor = loopback_round_trips(rounds, 40, answer_size + 24);
    if (floor.empty()) {
        std::fprintf(stderr, "the loopback reference did not run\n");
        return 1;
    }
    std::string reference = "bare loopback TCP, same sizes";
    std::string calls = std::to_string(rounds) + " calls";
    bench::print({"bridge get_config round trip p50, " + calls, bench::quantile(ms, 0.5), "ms", reference,
                  bench::quantile(floor, 0.5), "≤ 1 ms"});
    bench::print({"bridge get_config round trip p99, " + calls, bench::quantile(ms, 0.99), "ms", reference,
                  bench::quantile(floor, 0.99), "≤ 5 ms"});
    return 0;
}
