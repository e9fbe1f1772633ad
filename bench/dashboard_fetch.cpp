// A dashboard page's request as the host window makes it: dashboard_fetch over the bridge socket to a loopback
// server, beside what it is made of, run in the same process: the same GET through the HTTP wrapper plus one
// get_config round trip over the same bridge.
// build/bin/bench-dashboard_fetch [calls]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench.h"
#include "command_bridge.h"
#include "settings/http_client.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

using namespace kv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarmUp = 20;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state("KORVANE_STATE_DIR", (dir / "state").string());
    kv::testing::FakeHttpServer source;
    source.set_default({200, {{"Content-Type", "application/json"}}, R"({"rows":[1,2,3]})"});
    const std::string url = source.url("/stats");

    bench::CommandBridge rig;
    if (!rig.start(dir / "state")) return 1;
    auto http = http_client(std::chrono::seconds(60));
    if (!http) {
        std::fprintf(stderr, "no HTTP client\n");
        return 1;
    }
    const std::string args = fmt::format(R"({{"url":"{}","method":"GET","headers":{{}},"body":null}})", url);
    std::vector<double> fetch, reference;
    // Interleaved, so a busy spell of the machine falls on both sides alike.
    for (int i = 0; i < rounds + kWarmUp; ++i) {
        auto t0 = Clock::now();
        auto a = rig.client->call("dashboard_fetch", args, std::chrono::seconds(10));
        double took = ms_since(t0);
        if (!a || !a->ok) {
            std::fprintf(stderr, "dashboard_fetch failed: %s\n", a ? a->error.c_str() : a.error().c_str());
            return 1;
        }
        auto t1 = Clock::now();
        auto r = http->get(url);
        auto b = rig.client->call("get_config", "{}", std::chrono::seconds(5));
        double ref = ms_since(t1);
        if (!r || !b || !b->ok) {
            std::fprintf(stderr, "the reference failed\n");
            return 1;
        }
        if (i >= kWarmUp) {
            fetch.push_back(took);
            reference.push_back(ref);
        }
    }
    rig.server->stop();
    std::string what = std::to_string(rounds) + " calls";
    std::string ref_name = "wrapper GET + get_config";
    double p50 = bench::quantile(fetch, 0.5), r50 = bench::quantile(reference, 0.5);
    double p99 = bench::quantile(fetch, 0.99), r99 = bench::quantile(reference, 0.99);
    bench::print({"dashboard_fetch over the bridge p50, " + what, p50, "ms", ref_name, r50, "≤ 1.2× reference"});
    bench::print({"dashboard_fetch over the bridge p99, " + what, p99, "ms", ref_name, r99, "≤ 1.2× reference"});
    return 0;
}
