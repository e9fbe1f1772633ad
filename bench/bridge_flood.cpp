// Resident memory of the process behind the bridge while one page stops reading: first a flood of large events
// to it, then a flood of calls from it that it never reads the answers of, then a flood of whole-file reads;
// beside each, another page's get_config round trip, and the memory once the flooding page is gone. The reference
// is the idle process. First, the CPU spent while the process is out of descriptors with a connection waiting.
// build/bin/bench-bridge_flood [events] [seconds of calls] [whole files asked] [files of control characters asked]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "command_bridge.h"
#include "testing/testing.h"

using namespace kv;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double rss_mb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// A page that never reads: a tiny receive window, so what the server sends stays with the server.
struct StalledPage {
    int fd = -1;
    bool open(std::uint16_t port, const std::string& token) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval tv{1, 0};  // a send the server no longer takes ends the flood
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        std::string req = "GET /bridge?token=" + token + "&label=main HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!send(req)) return false;
        std::string got;
        char c;
        while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
        return got.starts_with("HTTP/1.1 101");
    }
    bool send(std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string masked_text_frame(std::string_view payload) {
    std::string f{static_cast<char>(0x81), static_cast<char>(0x80 | payload.size())};
    f.append("\1\2\3\4");
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ (i % 4 + 1)));
    return f;
}

// The highest resident memory seen, sampled every millisecond while it lives.
struct PeakRss {
    std::atomic<bool> done{false};
    std::atomic<double> peak{0};
    std::thread sampler{[this] {
        while (!done) {
            peak = std::max(peak.load(), rss_mb());
            std::this_thread::sleep_for(1ms);
        }
    }};
    ~PeakRss() {
        done = true;
        sampler.join();
    }
};

// Round trips of another page while the flood lasts.
struct FloodWatch {
    std::vector<double> ms;
    void sample_for(bench::CommandBridge& rig, std::chrono::milliseconds span) {
        auto end = Clock::now() + span;
        bridge::ClientOptions co;
        co.port = rig.server->port();
        co.token = rig.server->token();
        co.label = "second";  // a window that may call every command
        auto c = bridge::Client::connect(co);
        while (Clock::now() < end) {
            if (c) {
                auto t0 = Clock::now();
                auto a = (*c)->call("get_config", "{}", 30s);
                if (a && a->ok) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            std::this_thread::sleep_for(20ms);
        }
    }
};

double settled_rss() {
    std::this_thread::sleep_for(2s);
    return rss_mb();
}

// What one flood cost: the peak while it lasted, another page's round trips meanwhile, and what stays once the
// flooding page closed.
void print_flood(const std::string& what, double peak, const FloodWatch& w, double after, double idle,
                 const char* closed_budget = "≤ 100 MB") {
    bench::print({"RSS peak, " + what, peak, "MB", "idle", idle, "≤ 150 MB"});
    bench::print({"another page's round trip max, " + what,
                  w.ms.empty() ? -1 : *std::max_element(w.ms.begin(), w.ms.end()), "ms", "p50",
                  bench::quantile(w.ms, 0.5), "≤ 1000 ms"});
    bench::print({"RSS once that page closed", after, "MB", "idle", idle, closed_budget});
}

}  // namespace

int main(int argc, char** argv) {
    int events = argc > 1 ? std::atoi(argv[1]) : 700;
    int call_seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state("KORVANE_STATE_DIR", (dir / "state").string());
    bench::CommandBridge rig;
    if (!rig.start(dir / "state")) return 1;
    rig.client.reset();  // a page that does not read its events would itself be flooded
    std::this_thread::sleep_for(200ms);
    const double idle = rss_mb();

    {
        // Out of descriptors with a connection waiting: the CPU the process spends meanwhile.
        int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::vector<int> fillers;
        for (int d; (d = ::dup(waiting)) >= 0 && d < waiting;) fillers.push_back(d);
        rlimit old{};
        ::getrlimit(RLIMIT_NOFILE, &old);
        rlimit low = old;
        low.rlim_cur = static_cast<rlim_t>(waiting) + 1;
        ::setrlimit(RLIMIT_NOFILE, &low);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(rig.server->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof a);
        auto cpu = [] {
            rusage u{};
            ::getrusage(RUSAGE_SELF, &u);
            return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        };
        double c0 = cpu();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(3s);
        double share = (cpu() - c0) / std::chrono::duration<double>(Clock::now() - t0).count() * 100;
        ::setrlimit(RLIMIT_NOFILE, &old);
        for (int d : fillers) ::close(d);
        ::close(waiting);
        bench::print({"CPU out of descriptors, a connection waiting, 3 s", share, "%", "of one core", 100,
                      "a few %"});
    }

    {
        PeakRss rss;
        StalledPage page;
        if (!page.open(rig.server->port(), rig.server->token())) return std::fprintf(stderr, "no page socket\n"), 1;
        const std::string big(1 << 20, 'x');
        for (int i = 0; i < events; ++i) rig.server->emit(bridge::kEvent, big);
        FloodWatch w;
        w.sample_for(rig, 3s);
        page.close();
        double after = settled_rss();
        std::string what = std::to_string(events) + " events of 1 MiB to a stalled page";
        print_flood(what, rss.peak.load(), w, after, idle);
    }
    {
        PeakRss rss;
        StalledPage page;
        if (!page.open(rig.server->port(), rig.server->token())) return std::fprintf(stderr, "no page socket\n"), 1;
        std::string chunk;
        for (int i = 0; i < 1000; ++i)
            chunk += masked_text_frame(R"({"id":)" + std::to_string(i) + R"(,"cmd":"get_config","args":{}})");
        std::atomic<long> sent{0};
        std::thread flood([&] {
            auto end = Clock::now() + std::chrono::seconds(call_seconds);
            while (Clock::now() < end && sent < 1'000'000 && page.send(chunk)) sent += 1000;
        });
        FloodWatch w;
        w.sample_for(rig, std::chrono::seconds(call_seconds + 1));
        flood.join();
        page.close();
        double after = settled_rss();
        std::string what = std::to_string(sent.load()) + " calls never read";
        print_flood(what, rss.peak.load(), w, after, idle);
    }
    // Whole files asked for and never read: what the answers may hold, not how many calls wait, is the bound.
    auto unread_reads = [&](const std::string& name, int files, const std::string& what, const char* closed_budget) {
        PeakRss rss;
        StalledPage page;
        if (!page.open(rig.server->port(), rig.server->token())) return false;
        std::string asked;
        for (int i = 0; i < files; ++i)
            asked += masked_text_frame(R"({"id":)" + std::to_string(i) + R"(,"cmd":"fs_read","args":{"path":")" +
                                       name + R"("}})");
        page.send(asked);
        FloodWatch w;
        w.sample_for(rig, 4s);
        page.close();
        double after = settled_rss();
        print_flood(std::to_string(files) + " " + what, rss.peak.load(), w, after, idle, closed_budget);
        return true;
    };
    rig.app.config.lock()->workspace = dir / "workspace";
    kv::testing::spit(dir / "workspace" / "big.txt", std::string(4 << 20, 'x'));
    if (!unread_reads("big.txt", argc > 3 ? std::atoi(argv[3]) : 200, "fs_read of 4 MiB never read", "≤ 100 MB"))
        return std::fprintf(stderr, "no page socket\n"), 1;
    // The same with a file of control characters, each six bytes in its answer (\u0001): what the answers can
    // hold, escapes included, is the bound.
    kv::testing::spit(dir / "workspace" / "ctl.txt", std::string(8 << 20, '\x01'));
    if (!unread_reads("ctl.txt", argc > 4 ? std::atoi(argv[4]) : 50, "fs_read of 8 MiB of byte 1 never read",
                      "≤ idle + a few MB"))
        return std::fprintf(stderr, "no page socket\n"), 1;
    // A backlog the bridge took in may still be running on the main thread; it is not waited out.
    std::fflush(stdout);
    _exit(0);
}
