// How late each piece of a streamed local answer reaches the page: the stand-in gateway streams 200 pieces and
// notes when it wrote each; a bridge client notes when each "korvane://brain-delta" arrives after the brain_ask
// road (gateway client, router, delta sink, application handle, bridge socket). Reference, in the same run: the
// same pieces from the same gateway to a direct WebSocket client (the gateway client alone).
// build/bin/bench-brain_delta [pieces]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench.h"
#include "brain/gateway.h"
#include "brain/identity.h"
#include "bridge/client.h"
#include "bridge/server.h"
#include "gateway/fake_gateway.h"
#include "jobs/job_list.h"
#include "platform/linux/headless_desktop.h"
#include "shell/app_handle.h"
#include "shell/link_commands.h"
#include "shell/command_table.h"
#include "shell/desktop_seam.h"
#include "shell/dispatch.h"
#include "testing/runtime_identity.h"
#include "testing/testing.h"

using namespace kv;
using Clock = std::chrono::steady_clock;
using kv::testing::GatewayStep;

namespace {

// When the gateway wrote each piece, by its text.
struct SentTimes {
    std::mutex m;
    std::map<std::string, Clock::time_point> at;
    void note(const std::string& piece) {
        auto now = Clock::now();
        std::lock_guard l(m);
        at[piece] = now;
    }
    // Milliseconds from writing to `arrived`, for each piece that arrived.
    std::vector<double> lateness(const std::map<std::string, Clock::time_point>& arrived) {
        std::lock_guard l(m);
        std::vector<double> ms;
        for (const auto& [piece, t] : arrived)
            if (auto it = at.find(piece); it != at.end())
                ms.push_back(std::chrono::duration<double, std::milli>(t - it->second).count());
        return ms;
    }
};

std::vector<GatewayStep> pieces(int count, int round) {
    std::vector<GatewayStep> steps;
    for (int i = 0; i < count; ++i) steps.push_back({GatewayStep::Kind::delta, fmt::format("r{}p{} ", round, i)});
    steps.push_back({GatewayStep::Kind::final, kv::testing::kGatewayFinalPayload});
    return steps;
}

DeviceIdentity identity(const kv::testing::TempDir& dir) {
    kv::testing::write_runtime_identity(dir / "identity");
    auto id = load_device_identity(dir / "identity");
    if (!id) {
        std::fprintf(stderr, "%s\n", id.error().message().c_str());
        std::exit(1);
    }
    return std::move(*id);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state_env("KORVANE_STATE_DIR", (dir / "state").string());
    SentTimes sent;
    kv::testing::GatewayScript script;
    // A short gap keeps each piece on its own, so the figure is the road's lateness rather than a queue's.
    script.delta_gap = std::chrono::milliseconds(2);
    script.on_delta_sent = [&](const std::string& piece) { sent.note(piece); };
    kv::testing::FakeGateway gateway(script);

    // Reference: the gateway client straight from the socket.
    GatewayBackend direct(gateway.port(), identity(dir));
    std::map<std::string, Clock::time_point> direct_arrived;
    gateway.script_ask(pieces(count, 0));
    auto reply = direct.ask_streaming("main", "привет", model_tiers().main,
                                      [&](const std::string& p) { direct_arrived[p] = Clock::now(); });
    if (!reply) {
        std::fprintf(stderr, "%s\n", reply.error().message().c_str());
        return 1;
    }

    // The ask command through the bridge.
    auto state = std::make_shared<AppState>(Config::defaults());
    state->brain = std::make_shared<Router>(std::make_shared<GatewayBackend>(gateway.port(), identity(dir)));
    std::shared_ptr<Desktop> desktop = make_headless_desktop();
    // The real link with nothing paired: the ask goes to the local router, as on a machine without a brain.
    linkrt::LinkOptions unpaired;
    unpaired.discover = [](Duration) -> linkrt::DiscoverResult { return std::vector<linkrt::FoundBrain>{}; };
    AppHandle app(desktop, state, make_link_runtime(state, unpaired), std::make_shared<jobs::JobList>());
    auto bridged = bridge_desktop(desktop);
    bridge::Options o;
    o.port = 0;
    o.state_dir = dir / "state";
    Dispatcher* slot = nullptr;
    auto server = bridge::Server::start(
        std::move(o), [&](bridge::Call c) { slot->deliver(std::move(c)); }, *bridged);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    bridge::Server* srv = server->get();
    desktop->set_event_sink([srv](const std::string& event, const json::Json& payload) { srv->emit(event, payload); });
    Dispatcher dispatcher(command_table(), cmd::Context{state.get(), &app.link(), &app.jobs(), &app}, runtime_executors());
    slot = &dispatcher;
    bridge::ClientOptions co;
    co.port = srv->port();
    co.token = srv->token();
    auto client = bridge::Client::connect(co);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().c_str());
        return 1;
    }
    std::map<std::string, Clock::time_point> page_arrived;
    gateway.script_ask(pieces(count, 1));
    if (auto s = (*client)->send(R"({"id":1,"cmd":"brain_ask","args":{"text":"привет"}})"); !s) {
        std::fprintf(stderr, "%s\n", s.error().c_str());
        return 1;
    }
    for (;;) {
        auto m = (*client)->receive(std::chrono::seconds(30));
        auto now = Clock::now();
        if (!m) {
            std::fprintf(stderr, "%s\n", m.error().c_str());
            return 1;
        }
        auto msg = json::Json::parse(*m, nullptr, false);
        if (msg.is_object() && msg.contains("id")) {
            if (!msg.value("ok", false)) {
                std::fprintf(stderr, "brain_ask: %s\n", m->c_str());
                return 1;
            }
            break;
        }
        if (msg.is_object() && msg.value("event", "") == "korvane://brain-delta" && msg["payload"].is_string())
            page_arrived[msg["payload"].get<std::string>()] = now;
    }
    (*srv).stop();

    auto page = sent.lateness(page_arrived);
    auto plain = sent.lateness(direct_arrived);
    if (static_cast<int>(page.size()) != count || static_cast<int>(plain.size()) != count) {
        std::fprintf(stderr, "pieces arrived: %zu through the bridge, %zu directly, of %d\n", page.size(), plain.size(),
                     count);
        return 1;
    }
    std::string reference = "the same pieces to a direct WebSocket client";
    double p50 = bench::quantile(page, 0.5), p99 = bench::quantile(page, 0.99);
    double r50 = bench::quantile(plain, 0.5), r99 = bench::quantile(plain, 0.99);
    bench::print({fmt::format("brain-delta lateness p50, {} pieces", count), p50, "ms", reference, r50, ""});
    bench::print({fmt::format("brain-delta lateness p99, {} pieces", count), p99, "ms", reference, r99, ""});
    std::printf("ratio to the reference: p50 %.1f×, p99 %.1f×\n", r50 > 0 ? p50 / r50 : 0.0, r99 > 0 ? p99 / r99 : 0.0);
    return 0;
}
