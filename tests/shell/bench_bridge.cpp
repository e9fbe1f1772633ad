// Round trip of one command over the bridge socket (get_config), the figure the page feels on every poll.
// Prints p50 and p99; never judged inside the tests.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bridge/client.h"
#include "bridge/server.h"
#include "shell/app_state.h"
#include "shell/command_table.h"
#include "shell/desktop_seam.h"
#include "shell/dispatch.h"
#include "platform/linux/headless_desktop.h"
#include "testing/testing.h"

using namespace kv;

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state("KORVANE_STATE_DIR", (dir / "state").string());
    AppState app{Config::defaults()};
    auto desktop = kv::bridge_desktop(kv::make_headless_desktop());
    Dispatcher dispatcher(command_table(), cmd::Context{&app, nullptr, nullptr, nullptr}, runtime_executors());
    bridge::Options o;
    o.port = 0;
    o.state_dir = dir / "state";
    auto server = bridge::Server::start(
        std::move(o), [&](bridge::Call c) { dispatcher.deliver(std::move(c)); }, *desktop);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    bridge::ClientOptions co;
    co.port = (*server)->port();
    co.token = (*server)->token();
    auto client = bridge::Client::connect(co);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().c_str());
        return 1;
    }
    std::vector<double> ms;
    for (int i = 0; i < rounds + 50; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto a = (*client)->call("get_config", "{}", std::chrono::seconds(5));
        auto t1 = std::chrono::steady_clock::now();
        if (!a || !a->ok) {
            std::fprintf(stderr, "call failed\n");
            return 1;
        }
        if (i >= 50) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());  // after warm-up
    }
    std::sort(ms.begin(), ms.end());
    std::printf("bridge get_config round trip over %d calls: p50 %.3f ms, p99 %.3f ms\n", rounds,
                ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
    (*server)->stop();
    return 0;
}
