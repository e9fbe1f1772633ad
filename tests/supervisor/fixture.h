#pragma once
// What the supervisor's tests share: a clock moved by hand, a short time scale, manifests of real programs and a
// supervisor that stops everything when the test ends.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "supervisor/component_supervisor.h"
#include "testing/testing.h"

namespace kv::supervisor_testing {

using namespace std::chrono;
using State = ComponentStatus::State;

// A clock that stands still until the test moves it: every run of a child lasts 0 s unless the test says so.
struct HandClock {
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    std::function<steady_clock::time_point()> fn() const {
        return [ns = ns] { return steady_clock::time_point(nanoseconds(ns->load())); };
    }
    void advance(steady_clock::duration d) { ns->fetch_add(duration_cast<nanoseconds>(d).count()); }
};

inline SupervisorTiming fast(const HandClock& clock) {
    SupervisorTiming t;
    t.second = 2ms;
    t.now = clock.fn();
    return t;
}

inline Manifest service(std::string id, std::string cmd, std::vector<std::string> args,
                 RestartPolicy restart = RestartPolicy::on_failure) {
    Manifest m;
    m.id = m.name = std::move(id);
    m.kind = ComponentKind::service;
    m.start = Command{.cmd = std::move(cmd), .args = std::move(args)};
    m.restart = restart;
    return m;
}

inline Manifest shell(std::string id, std::string script, RestartPolicy restart = RestartPolicy::on_failure) {
    return service(std::move(id), "sh", {"-c", std::move(script)}, restart);
}

inline std::string test_child() { return (kv::testing::bin_dir() / "korvane-test-child").string(); }

struct Fixture {
    Runtime rt;
    HandClock clock;
    std::shared_ptr<ComponentSupervisor> sv;

    explicit Fixture(std::vector<Manifest> manifests, std::function<void(SupervisorTiming&)> tune = {},
                     Variables variables = {}) {
        auto t = fast(clock);
        if (tune) tune(t);
        sv = ComponentSupervisor::create(std::move(manifests), std::move(variables), t).value();
        sv->secrets = [](std::string_view) { return std::nullopt; };
    }
    ~Fixture() {
        sv->stop_all();
        EXPECT_TRUE(sv->settle(10s)) << "a loop outlived its stop";
    }

    std::vector<std::string> lines(const std::string& id, std::string_view stream = "supervisor") {
        std::vector<std::string> out;
        auto all = sv->logs(id).value();
        for (const auto& l : all)
            if (l["stream"] == stream) out.push_back(l["text"].get<std::string>());
        return out;
    }
    ComponentState state(const std::string& id) {
        auto c = sv->component(id).value();
        std::lock_guard l(c->mutex);
        ComponentState s;
        s.status = c->state.status;
        s.pid = c->state.pid;
        s.restarts = c->state.restarts;
        s.active = c->state.active;
        return s;
    }
    bool wait(const std::function<bool()>& pred, milliseconds limit = 20s) {
        auto end = steady_clock::now() + limit;
        while (!pred()) {
            if (steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    std::size_t count(const std::string& id, std::string_view prefix) {
        std::size_t n = 0;
        for (const auto& l : lines(id)) n += l.starts_with(prefix);
        return n;
    }
};

inline bool alive(std::uint32_t pid) { return process::is_alive(static_cast<pid_t>(pid)); }

inline std::uint32_t read_pid(const std::filesystem::path& file) {
    auto text = kv::testing::slurp(file);
    return text.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(text));
}

// A listener of this test process on a port of its own.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 && ::listen(fd, 64) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd); }
};


}  // namespace kv::supervisor_testing
