// What one page call costs by the shape of its arguments: many keys, many short values, one long text. For each,
// the time from sending the call to its answer and the resident memory it took at the most, beside a get_config
// round trip and the call's own bytes; first the tree of an object of 64k keys turned into the writer's form,
// beside reading its text.
// build/bin/bench-large_call [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench.h"
#include "command_bridge.h"
#include "testing/testing.h"

using namespace kv;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double status_mb(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atof(line.c_str() + field.size()) / 1024.0;
    return 0;
}

// The high-water mark starts again from what is resident now.
void restart_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string keys(int n) {
    std::string out = "{";
    for (int i = 0; i < n; ++i) out += fmt::format(R"({}"k{}":{})", i ? "," : "", i, i % 10);
    return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    {
        const std::string text = keys(1 << 16);
        std::vector<double> read_ms, convert_ms;
        for (int i = 0; i < rounds; ++i) {
            auto t0 = Clock::now();
            auto v = json::parse(text);
            read_ms.push_back(ms_since(t0));
            t0 = Clock::now();
            json::Json j = json::to_json(*v);
            convert_ms.push_back(ms_since(t0));
            if (j.size() != 1u << 16) return std::fprintf(stderr, "the tree lost keys\n"), 1;
        }
        bench::print({"an object of 64k keys to the writer's form, median", bench::quantile(convert_ms, 0.5), "ms",
                      "reading its text", bench::quantile(read_ms, 0.5), "≤ the reading"});
    }

    kv::testing::TempDir dir;
    kv::testing::EnvGuard state("KORVANE_STATE_DIR", (dir / "state").string());
    // A command that takes its arguments whole, as one that hands them on would.
    cmd::Table extra = {{"bench_take", cmd::Runs::task, [](cmd::Context&, const cmd::Args& args) -> cmd::Result {
                             auto whole = args.required<json::Json>("args");
                             if (!whole) return std::unexpected(whole.error());
                             return static_cast<std::uint64_t>(whole->size());
                         }}};
    bench::CommandBridge rig(std::move(extra));
    if (!rig.start(dir / "state")) return 1;

    std::vector<double> base;
    for (int i = 0; i < 20; ++i) {
        auto t0 = Clock::now();
        if (auto a = rig.client->call("get_config", "{}", 30s); a && a->ok) base.push_back(ms_since(t0));
    }
    const double get_config = bench::quantile(base, 0.5);

    std::string digits = "[1";
    while (digits.size() + 3 < (8u << 20)) digits += ",1";
    digits += "]";
    struct Shape {
        const char* name;
        std::string args;
    };
    const std::vector<Shape> shapes = {
        {"60000 keys", keys(60'000)},
        {"64k keys", keys(1 << 16)},
        {"2 MiB object", keys(150'000)},
        {"8 MiB array of digits", digits},
        {"8 MiB of text in one value", R"(")" + std::string(8 << 20, 'x') + R"(")"},
    };
    int id = 1000;
    for (const Shape& s : shapes) {
        const std::string message = fmt::format(R"({{"id":{},"cmd":"bench_take","args":{{"args":{}}}}})", ++id, s.args);
        std::vector<double> ms;
        double most = 0;
        for (int i = 0; i < rounds; ++i) {
            restart_peak();
            const double before = status_mb("VmRSS:");
            auto t0 = Clock::now();
            if (!rig.client->send(message)) return std::fprintf(stderr, "not sent\n"), 1;
            auto answer = rig.client->receive(120s);
            if (!answer) return std::fprintf(stderr, "no answer: %s\n", answer.error().c_str()), 1;
            ms.push_back(ms_since(t0));
            most = std::max(most, status_mb("VmHWM:") - before);
        }
        const double mb = static_cast<double>(message.size()) / (1 << 20);
        bench::print({fmt::format("call of {}, round trip median", s.name), bench::quantile(ms, 0.5), "ms",
                      "get_config", get_config, "≤ 1000 ms"});
        bench::print({fmt::format("call of {}, resident memory taken", s.name), most, "MB", "its bytes", mb,
                      "≤ 4 × its bytes + 24 MB"});
    }
    return 0;
}
