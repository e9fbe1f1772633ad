// The jobs loop at rest: 500 ticks at a 20 ms period over 500 jobs none of which is due, beside the same loop
// over an empty list; and the loop at its real 60 s period over a 5 s window, beside the process doing nothing.
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bench.h"
#include "jobs/scheduler.h"

using namespace kv;
using namespace kv::jobs;

namespace {

// A brain that never answers; nothing else is asked while no job is due.
class SilentHost final : public JobHost {
public:
    std::optional<json::Json> brain_state(const std::string&) override { return std::nullopt; }
    std::expected<void, std::string> brain_command(const std::string&, const std::string&) override { return {}; }
    std::expected<Config, std::string> config() override { return Config{}; }
    std::optional<std::string> ask_brain(const std::string&, std::chrono::seconds) override { return std::nullopt; }
    std::expected<std::string, std::string> ask_local(const std::string&, bool) override { return std::string(); }
    std::string director_text(const Job&) override { return {}; }
    std::expected<std::string, std::string> clip_from_theme(const std::filesystem::path&, const std::string&,
                                                            const Job&) override {
        return std::string();
    }
    std::optional<std::expected<std::string, std::string>> resume_clip(const std::filesystem::path&,
                                                                       const Job&) override {
        return std::nullopt;
    }
};

double cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

double rss_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

constexpr std::uint64_t kNow = 1786500000;
constexpr int kTicks = 500;

std::vector<Job> resting_jobs(int n) {
    std::vector<Job> jobs(n);
    for (int i = 0; i < n; ++i) {
        jobs[i].id = "job-" + std::to_string(i);
        jobs[i].prompt = "prompt";
        jobs[i].enabled = true;
        jobs[i].schedule = i % 2 ? Schedule{EveryHours{24}} : Schedule{Daily{3, 0}};
        jobs[i].last = RunOk{kNow - 60, 1, "said"};
    }
    return jobs;
}

// CPU milliseconds per tick of the loop over `jobs`.
double per_tick(std::vector<Job> jobs) {
    SilentHost host;
    JobList list(std::move(jobs));
    SchedulerOptions o;
    o.period = std::chrono::milliseconds(20);
    o.ticks = kTicks;
    o.clock = [] { return TickTime{kNow, 12, 0}; };
    double before = cpu_ms();
    block_on(run_scheduler(host, list, o));
    return (cpu_ms() - before) / kTicks;
}

}  // namespace

int main() {
    runtime();
    (void)per_tick({});  // warm the runtime and its blocking pool
    const double empty = per_tick({});
    const double rss_before = rss_mb();
    const double full = per_tick(resting_jobs(500));
    const double grown = rss_mb() - rss_before;
    bench::print({"CPU per tick, 500 jobs none due (500 ticks)", full, "ms", "empty list", empty, "≤ 2 ms"});
    bench::print({"resident memory growth over 500 ticks, 500 jobs", grown, "MB", "none", 0, "≤ 1 MB"});

    // At the real period nothing happens within 5 s: the loop sleeps on its timer and never polls. Both windows
    // start once the blocking threads of the ticks above have left, or their ends would count in the second.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (runtime().blocking_threads() > 0 && std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    constexpr auto kWindow = std::chrono::seconds(5);
    double idle_before = cpu_ms();
    std::this_thread::sleep_for(kWindow);
    const double idle = cpu_ms() - idle_before;
    SilentHost host;
    JobList list(resting_jobs(500));
    double before = cpu_ms();
    TaskHandle loop = spawn([&]() -> Task<void> {
        auto run = run_scheduler(host, list);
        co_await std::move(run);
    }, "jobs");
    std::this_thread::sleep_for(kWindow);
    const double window = cpu_ms() - before;
    loop.abort();
    bench::print({"CPU in a 5 s window at the 60 s period", window, "ms", "the process idle for 5 s", idle, "≤ 1 ms"});
    return 0;
}
