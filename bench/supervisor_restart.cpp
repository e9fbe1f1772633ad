// How late a crashing service comes back: per restart, the time from the crash being seen to the next child
// running, less the pause the back-off scheduled; beside the overshoot of plain sleeps of the same lengths.
// build/bin/bench-supervisor_restart [restarts]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "supervisor/component_supervisor.h"

using namespace kv;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    int restarts = argc > 1 ? std::atoi(argv[1]) : 40;
    Runtime rt;
    SupervisorTiming t;
    t.second = std::chrono::milliseconds(5);
    t.backoff_max_s = 8;  // pauses of 5, 10, 20, 40 ms, then 40 ms each
    Manifest m;
    m.id = m.name = "crash";
    m.kind = ComponentKind::service;
    m.start = Command{.cmd = "sh", .args = {"-c", "exit 1"}};
    auto sv = ComponentSupervisor::create({m}, {}, t).value();
    sv->secrets = [](std::string_view) { return std::nullopt; };
    auto rx = sv->subscribe();
    if (!sv->start("crash")) return 1;

    std::vector<double> late, pauses;
    std::uint64_t backoff = t.backoff_first_s;
    std::optional<Clock::time_point> crashed;
    while (static_cast<int>(late.size()) < restarts) {
        auto e = block_on(rx.recv());
        auto now = Clock::now();
        if (!e) continue;
        if ((*e)["type"] != "status") continue;
        auto state = (*e)["status"]["state"];
        if (state == "unhealthy") crashed = now;
        if (state == "running" && crashed) {
            double pause = std::chrono::duration<double, std::milli>(t.seconds(backoff)).count();
            late.push_back(std::chrono::duration<double, std::milli>(now - *crashed).count() - pause);
            pauses.push_back(pause);
            backoff = std::min(backoff * 2, t.backoff_max_s);
            crashed.reset();
        }
    }
    sv->stop_all();
    sv->settle(std::chrono::seconds(10));

    std::vector<double> sleeps;
    for (double p : pauses) {
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(p));
        sleeps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - p);
    }
    for (double q : {0.5, 0.99}) {
        double a = bench::quantile(late, q), b = bench::quantile(sleeps, q);
        bench::print({fmt::format("restart overshoot p{:.0f}, {} restarts", q * 100, restarts), a, "ms",
                      "plain sleep_for overshoot", b, ""});
        std::printf("  ratio %.1f\n", b > 0 ? a / b : 0.0);
    }
    return 0;
}
