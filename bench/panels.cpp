// The panel list as the page polls it: panels_list over the bridge with five panels on one loopback source
// answering a 1000-row JSON, beside what it cannot do without: the same five GETs through the HTTP wrapper and
// one get_config round trip over the same bridge. A third figure shows how low any listing could go: a command
// that makes the same five GETs, reads nothing and answers the list panels_list gave, ready made.
// build/bin/bench-panels [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench.h"
#include "command_bridge.h"
#include "panels/records.h"
#include "settings/http_client.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

using namespace kv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPanels = 5;
constexpr int kRows = 1000;
constexpr int kWarmUp = 3;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string rows_answer() {
    std::string body = R"({"stats":{"daily":[)";
    for (int i = 0; i < kRows; ++i)
        body += fmt::format(R"({}{{"day":"2026-01-{:04}","revenue":{}.5,"orders":{},"note":"строка {}"}})", i ? "," : "",
                            i, i * 37, i % 13, i);
    return body + "]}}";
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 40;
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state("KORVANE_STATE_DIR", (dir / "state").string());
    kv::testing::FakeHttpServer source;
    source.set_default({200, {{"Content-Type", "application/json"}}, rows_answer()});

    std::vector<panels::Panel> saved;
    for (int i = 0; i < kPanels; ++i) {
        panels::Panel p = panels::Panel::from_source({source.url(fmt::format("/p{}", i)), std::nullopt, std::nullopt});
        p.id = fmt::format("panel-{}", i);
        p.name = p.prompt = "выручка";
        p.spec = panels::Spec{panels::Shape::line, "Выручка", "stats.daily", "day", "revenue", "₽", {}};
        saved.push_back(std::move(p));
    }
    if (!panels::save_panels(saved)) {
        std::fprintf(stderr, "panels.json was not written\n");
        return 1;
    }

    HttpClientBuilder plain;
    plain.timeout = std::chrono::seconds(20);
    plain.max_redirects = 0;
    auto http = HttpClient::build(std::move(plain));
    if (!http) {
        std::fprintf(stderr, "no HTTP client\n");
        return 1;
    }
    auto five_gets = [&] {
        for (int p = 0; p < kPanels; ++p) {
            auto r = http->get(source.url(fmt::format("/p{}", p)));
            if (!r || r->status != 200) return false;
        }
        return true;
    };
    std::string ready_list;  // set from the first panels_list answer, before the command below is called
    cmd::Table extra;
    extra.push_back({"bench_ready_list", cmd::Runs::task, {}, [&](cmd::Context&, const cmd::Args&) -> cmd::Text {
                         if (!five_gets()) return std::unexpected(std::string("a plain GET failed"));
                         return ready_list;
                     }});
    bench::CommandBridge rig(std::move(extra));
    if (!rig.start(dir / "state")) return 1;

    std::vector<double> list_ms, floor_ms, ready_ms;
    for (int i = 0; i < rounds + kWarmUp; ++i) {
        // Alternated, so both see the same moments of a noisy machine.
        auto t0 = Clock::now();
        auto a = rig.client->call("panels_list", "{}", std::chrono::seconds(60));
        double list = ms_since(t0);
        if (!a || !a->ok || a->value.find("\"error\":null") == std::string::npos) {
            std::fprintf(stderr, "panels_list failed\n");
            return 1;
        }
        if (ready_list.empty()) ready_list = a->value;
        t0 = Clock::now();
        if (!five_gets()) {
            std::fprintf(stderr, "a plain GET failed\n");
            return 1;
        }
        auto c = rig.client->call("get_config", "{}", std::chrono::seconds(5));
        double floor = ms_since(t0);
        if (!c || !c->ok) {
            std::fprintf(stderr, "get_config failed\n");
            return 1;
        }
        t0 = Clock::now();
        auto r = rig.client->call("bench_ready_list", "{}", std::chrono::seconds(60));
        double ready = ms_since(t0);
        if (!r || !r->ok || r->value != ready_list) {
            std::fprintf(stderr, "bench_ready_list failed\n");
            return 1;
        }
        if (i >= kWarmUp) {
            list_ms.push_back(list);
            floor_ms.push_back(floor);
            ready_ms.push_back(ready);
        }
    }
    rig.server->stop();
    const double list = bench::quantile(list_ms, 0.5), floor = bench::quantile(floor_ms, 0.5),
                 ready = bench::quantile(ready_ms, 0.5);
    bench::print({fmt::format("panels_list, {} panels × {} rows, median of {}", kPanels, kRows, rounds), list, "ms",
                  "the list ready made", ready, "≤ 2.5 × the list ready made"});
    bench::print({fmt::format("the same GETs, the list ready made, median of {}", rounds), ready, "ms",
                  "5 plain GETs + get_config", floor, ""});
    const double ratio = ready > 0 ? list / ready : 0;
    bench::print_ratio("panels_list / the list ready made", ratio, 2.5);
    std::printf("beside 5 plain GETs + get_config: %.2f (ready made: %.2f)\n", list / floor, ready / floor);
    return 0;
}
