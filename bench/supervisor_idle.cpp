// What supervising idle services costs: CPU time, threads and resident memory of this process over a window with
// 1, 10 and 50 sleeping services under a "process" health check at 1 s and at the default 15 s, beside the same
// children spawned and awaited with process::Child alone.
// build/bin/bench-supervisor_idle [seconds]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "supervisor/component_supervisor.h"
#include "testing/testing.h"

using namespace kv;

namespace {

double cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto ms = [](timeval t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// A field of /proc/self/status ("Threads", "VmRSS"), as a number.
double status_field(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return std::atof(line.c_str() + name.size() + 1);
    return 0;
}

struct Sample {
    double cpu_ms_per_s_per_component = 0;
    double threads = 0;
    double rss_mb = 0;
};

Sample measure(int count, int seconds, const std::function<void()>& settle_in) {
    settle_in();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the starts are done
    double c0 = cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double used = cpu_ms() - c0;
    return {used / seconds / count, status_field("Threads"), status_field("VmRSS") / 1024.0};
}

std::vector<std::string> sleeper_args() { return {"--sleep", "3600000"}; }

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    std::string child = (kv::testing::bin_dir() / "korvane-test-child").string();
    Runtime rt;
    for (int count : {1, 10, 50}) {
        // The reference: the children alone, each awaited by a task.
        Sample ref;
        {
            std::vector<std::shared_ptr<process::Child>> kids;
            ref = measure(count, seconds, [&] {
                for (int i = 0; i < count; ++i) {
                    process::Command cmd(child);
                    cmd.args = sleeper_args();
                    cmd.capture = false;
                    cmd.on_line = [](process::Stream, std::string) {};
                    auto c = process::Child::spawn(std::move(cmd));
                    if (!c) std::exit(1);
                    auto shared = std::make_shared<process::Child>(std::move(*c));
                    kids.push_back(shared);
                    spawn([shared]() -> Task<void> {
                        auto w = shared->wait();
                        co_await std::move(w);
                    });
                }
            });
            for (auto& k : kids) k->kill();
        }
        for (std::uint64_t interval : {std::uint64_t{1}, kDefaultHealthInterval}) {
            std::vector<Manifest> list;
            for (int i = 0; i < count; ++i) {
                Manifest m;
                m.id = m.name = fmt::format("s{}", i);
                m.kind = ComponentKind::service;
                m.start = Command{.cmd = child, .args = sleeper_args()};
                m.health = HealthProcess{interval};
                list.push_back(std::move(m));
            }
            auto sv = ComponentSupervisor::create(std::move(list), {}).value();
            sv->secrets = [](std::string_view) { return std::nullopt; };
            Sample s = measure(count, seconds, [&] {
                for (const auto& id : sv->order()) (void)sv->start(id);
            });
            sv->stop_all();
            sv->settle(std::chrono::seconds(30));
            auto what = fmt::format("{} services, health every {} s", count, interval);
            bench::print({what + ": CPU per s per service", s.cpu_ms_per_s_per_component, "ms",
                          "children alone", ref.cpu_ms_per_s_per_component, ""});
            std::printf("  ratio %.2f; threads %.0f (alone %.0f); resident %.1f MB (alone %.1f MB)\n",
                        ref.cpu_ms_per_s_per_component > 0 ? s.cpu_ms_per_s_per_component / ref.cpu_ms_per_s_per_component
                                                           : 0.0,
                        s.threads, ref.threads, s.rss_mb, ref.rss_mb);
        }
    }
    return 0;
}
