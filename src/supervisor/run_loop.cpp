// The run loop of one started service: port wait, spawn, output readers, wait for the end, restart policy.
#include <condition_variable>

#include "supervisor/loops.h"
#include "supervisor/tcp_probe.h"

namespace kv {

using namespace std::chrono;
using State = ComponentStatus::State;

Task<bool> pause_while_current(Component& c, std::uint64_t generation, steady_clock::duration d) {
    // The counter is read before the check, so a stop between the two still ends the wait at once.
    auto seen = c.wake.value();
    if (!c.current(generation)) co_return false;
    auto woken = [](Signal& s, std::uint64_t past) -> Task<void> { co_await s.wait_past(past); }(c.wake, seen);
    auto op = timeout_void(d, std::move(woken));
    co_await std::move(op);
    co_return c.current(generation);
}

namespace {

// Holds a child's output lines back until the loop has logged the spawn, so that its own lines come first.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard l(m);
            open = true;
        }
        cv.notify_all();
    }
};

struct OpenOnExit {
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() { gate->release(); }
};

Task<bool> port_held(std::string addr, steady_clock::duration limit) {
    auto ms = duration_cast<milliseconds>(limit);
    auto op = spawn_blocking([&] { return tcp_connect(addr, ms); });
    auto outcome = co_await std::move(op);
    co_return outcome.kind == TcpOutcome::Kind::connected;
}

}  // namespace

Task<void> component_run_loop(std::shared_ptr<ComponentSupervisor> sv, std::shared_ptr<Component> c,
                              std::uint64_t generation) {
    const auto& t = sv->timing();
    const auto& m = c->manifest;
    auto supervisor_line = [&](std::string text) { sv->log_component_line(*c, LogStream::supervisor, std::move(text)); };
    auto set = [&](ComponentStatus s) { sv->set_component_status(*c, std::move(s)); };
    std::uint64_t backoff = t.backoff_first_s;
    std::uint32_t port_tries = 0;
    // The status the loop ends with, stored when it ends (none: the status stays as it is).
    std::optional<ComponentStatus> last;

    for (;;) {
        if (!c->current(generation)) break;
        if (!m.start) {
            last = ComponentStatus::failed("в манифесте нет команды запуска");
            break;
        }
        Command start = *m.start;

        if (m.health) {
            if (const auto* tcp = std::get_if<HealthTcp>(&*m.health)) {
                auto probe = port_held(tcp->addr, t.port_connect);
                bool held = co_await std::move(probe);
                if (!c->current(generation)) break;
                if (held) {
                    ++port_tries;
                    if (port_tries >= t.port_tries) {
                        set(ComponentStatus::failed(
                            fmt::format("порт {} занят другим процессом — похоже, остался от прошлого запуска", tcp->addr)));
                        supervisor_line(fmt::format("не запускаю: {} держит кто-то чужой", tcp->addr));
                        auto wait = pause_while_current(*c, generation, t.seconds(t.port_held_s));
                        if (!co_await std::move(wait)) break;
                        port_tries = 0;
                    } else {
                        set(ComponentStatus::unhealthy(fmt::format("жду, пока освободится {}", tcp->addr)));
                        supervisor_line(
                            fmt::format("{} ещё занят, пробую снова ({} из {})", tcp->addr, port_tries, t.port_tries));
                        auto wait = pause_while_current(*c, generation, t.seconds(t.port_retry_s));
                        if (!co_await std::move(wait)) break;
                    }
                    continue;
                }
            }
        }
        port_tries = 0;

        set(ComponentStatus::of(State::starting));
        supervisor_line("запускаю");

        auto gate = std::make_shared<Gate>();
        OpenOnExit open{gate};
        std::weak_ptr<ComponentSupervisor> weak = sv;
        auto spawning = spawn_blocking([&] {
            auto cmd = component_command(start, sv->variables(), sv->secrets);
            // A service runs for days: its output goes to the ring line by line, nothing is kept besides.
            cmd.capture = false;
            cmd.on_line = [weak, c, gate](process::Stream s, std::string line) {
                gate->wait();
                if (auto owner = weak.lock())
                    owner->log_component_line(*c, s == process::Stream::Stdout ? LogStream::stdout_ : LogStream::stderr_,
                                              std::move(line));
            };
            return process::Child::spawn(std::move(cmd));
        });
        auto spawned = co_await std::move(spawning);
        if (!spawned) {
            auto text = spawn_error_text(spawned.error());
            supervisor_line(fmt::format("не запускается: {}", text));
            // The program as it was looked for, its placeholders filled ("{runtime}/x" names no file anyone can find).
            last = ComponentStatus::failed(
                fmt::format("{} не запускается: {}", expand_variables(start.cmd, sv->variables()), text));
            break;
        }
        auto child = std::make_shared<process::Child>(std::move(*spawned));
        auto pid = static_cast<std::uint32_t>(std::max(0, static_cast<int>(child->pid())));
        bool mine;
        bool stopped;
        // The run's life counts from its start, before anyone can learn of it from the log line.
        const auto began = t.clock();
        {
            // One critical section with the stop: either it sees this child and kills it, or the child is
            // killed here because the stop (or a newer start) came first.
            std::lock_guard l(c->mutex);
            mine = c->state.generation == generation;
            stopped = !c->state.active;
            if (mine && !stopped) {
                c->state.pid = pid;
                c->state.started_at = began;
                c->state.child = child;
            }
        }
        if (!mine || stopped) {
            gate->release();
            auto drop = spawn_blocking([&] { child.reset(); });
            co_await std::move(drop);
            if (mine) last = ComponentStatus::of(State::stopped);
            break;
        }
        supervisor_line(fmt::format("запущен (pid {})", pid));
        set(ComponentStatus::of(State::running));
        gate->release();

        auto waiting = child->wait();
        auto status = co_await std::move(waiting);
        auto lifetime = static_cast<std::uint64_t>((t.clock() - began) / t.second);
        {
            std::lock_guard l(c->mutex);
            if (c->state.child == child) {
                c->state.child.reset();
                c->state.pid.reset();
            }
        }
        // Dropping the handle reaps the child and ends what is left of its group; that may wait on the system.
        auto drop = spawn_blocking([&] { child.reset(); });
        co_await std::move(drop);

        bool still_mine;
        bool active;
        {
            std::lock_guard l(c->mutex);
            still_mine = c->state.generation == generation;
            active = c->state.active;
        }
        if (!still_mine) co_return;  // a newer start owns the component now
        if (!active) {
            last = ComponentStatus::of(State::stopped);
            break;
        }
        std::optional<int> code = status.code;
        if (lifetime >= t.long_run_s) backoff = t.backoff_first_s;
        if (m.restart == RestartPolicy::never) {
            supervisor_line("завершился, перезапуск выключен");
            last = ComponentStatus::of(State::stopped);
            break;
        }
        if (m.restart == RestartPolicy::on_failure && code == 0) {
            supervisor_line("завершился штатно");
            last = ComponentStatus::of(State::stopped);
            break;
        }
        {
            std::lock_guard l(c->mutex);
            ++c->state.restarts;
        }
        set(ComponentStatus::unhealthy(code ? fmt::format("процесс упал с кодом {}", static_cast<std::int32_t>(*code))
                                            : std::string("процесс завершился аварийно")));
        supervisor_line(fmt::format("прожил {} с, перезапуск через {} с", lifetime, backoff));
        auto wait = pause_while_current(*c, generation, t.seconds(backoff));
        if (!co_await std::move(wait)) break;
        backoff = std::min(backoff * 2, t.backoff_max_s);
    }

    // The start ends in the same step that stores the last status: a start asked for by someone who saw it
    // is a new start, never one swallowed by a loop that is about to end.
    sv->end_run(*c, generation, std::move(last));
}

}  // namespace kv
