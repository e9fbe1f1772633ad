// Health probes and the health loop of a started service.
#include "supervisor/health.h"

#include "base/text.h"
#include "settings/http_client.h"
#include "settings/http_status.h"
#include "supervisor/loops.h"
#include "supervisor/tcp_probe.h"

namespace kv {

using namespace std::chrono;
using State = ComponentStatus::State;

std::string exit_code_text(std::uint32_t code) {
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
}

std::string exit_status_text(const process::ExitStatus& status) {
    if (status.code) return exit_code_text(static_cast<std::uint32_t>(*status.code));
    if (status.signal) return fmt::format("signal: {}", *status.signal);
    return "exit code: unknown";
}

std::string first_error_line(std::string_view bytes) {
    auto text = text::from_utf8_lossy(bytes);
    std::string_view line = text;
    if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
    return text::trim(line);
}

namespace {

Task<std::optional<std::string>> probe_http(std::string url, steady_clock::duration limit, long limit_s) {
    HttpClientBuilder b;  // its own client: no proxy, no shared settings
    b.timeout = duration_cast<milliseconds>(limit);
    auto client = HttpClientAsync::build(std::move(b));
    if (!client) co_return fmt::format("не создать http-клиент: {}", client.error().message());
    HttpRequest request;
    request.url = url;
    auto sending = client->send(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) {
        switch (answer.error().kind) {
            case HttpError::Timeout: co_return fmt::format("{} не ответил за {} с", url, limit_s);
            case HttpError::Connect: co_return fmt::format("{} не принимает соединения", url);
            default: co_return fmt::format("{}: {}", url, answer.error().message());
        }
    }
    if (answer->status >= 400) co_return fmt::format("{} ответил {}", url, status_text(answer->status));
    co_return std::nullopt;
}

Task<std::optional<std::string>> probe_tcp(std::string addr, steady_clock::duration limit, long limit_s) {
    auto ms = duration_cast<milliseconds>(limit);
    auto connecting = spawn_blocking([&] { return tcp_connect(addr, ms); });
    auto outcome = co_await std::move(connecting);
    switch (outcome.kind) {
        case TcpOutcome::Kind::connected: co_return std::nullopt;
        case TcpOutcome::Kind::timed_out: co_return fmt::format("порт {} не ответил за {} с", addr, limit_s);
        case TcpOutcome::Kind::failed: break;
    }
    co_return fmt::format("порт {} не отвечает: {}", addr, outcome.error);
}

Task<std::optional<std::string>> probe_command(Command command, Variables variables, SecretReader secrets,
                                               steady_clock::duration limit, long limit_s) {
    // Reading the secrets may wait on the secret store.
    auto building = spawn_blocking([&] { return component_command(command, variables, secrets); });
    // The texts name the program as it was run, its placeholders filled.
    const std::string program = expand_variables(command.cmd, variables);
    auto cmd = co_await std::move(building);
    auto running = process::run_async(std::move(cmd), duration_cast<milliseconds>(limit));
    auto ran = co_await std::move(running);
    if (!ran) {
        if (ran.error().kind == process::ProcessError::TimedOut)
            co_return fmt::format("{} не ответил за {} с", program, limit_s);
        co_return fmt::format("{} не запустить: {}", program, spawn_error_text(ran.error()));
    }
    if (ran->status.success()) co_return std::nullopt;
    auto line = first_error_line(ran->err);
    auto status = exit_status_text(ran->status);
    if (line.empty()) co_return fmt::format("{} вернул {}", program, status);
    co_return fmt::format("{} вернул {}: {}", program, status, line);
}

}  // namespace

Task<std::optional<std::string>> probe_health(Health health, Variables variables, SecretReader secrets,
                                              steady_clock::duration limit) {
    long limit_s = static_cast<long>(duration_cast<seconds>(limit).count());
    if (auto* http = std::get_if<HealthHttp>(&health)) {
        auto op = probe_http(expand_variables(http->url, variables), limit, limit_s);
        co_return co_await std::move(op);
    }
    if (auto* tcp = std::get_if<HealthTcp>(&health)) {
        auto op = probe_tcp(expand_variables(tcp->addr, variables), limit, limit_s);
        co_return co_await std::move(op);
    }
    if (auto* command = std::get_if<HealthCommand>(&health)) {
        auto op = probe_command(command->command, std::move(variables), std::move(secrets), limit, limit_s);
        co_return co_await std::move(op);
    }
    co_return std::nullopt;  // process: running is healthy
}

Task<void> health_loop(std::shared_ptr<ComponentSupervisor> sv, std::shared_ptr<Component> c,
                       std::uint64_t generation) {
    if (!c->manifest.health) co_return;
    const Health health = *c->manifest.health;
    const auto& t = sv->timing();
    const auto interval = t.seconds(health_interval(health));
    const auto grace = t.seconds(c->manifest.start_grace_s);
    for (;;) {
        auto wait = pause_while_current(*c, generation, interval);
        if (!co_await std::move(wait)) co_return;
        ComponentStatus status;
        std::optional<steady_clock::time_point> started;
        std::shared_ptr<process::Child> child;
        {
            std::lock_guard l(c->mutex);
            status = c->state.status;
            started = c->state.started_at;
            child = c->state.child;
        }
        if (!status.is(State::starting) && !status.is(State::running) && !status.is(State::unhealthy)) continue;
        // Without a live child of ours the status is the run loop's (a crash, its pause, a port held by
        // another program): a probe would only paint a dead service green.
        if (!child) continue;
        auto probing = probe_health(health, sv->variables(), sv->secrets, t.probe_limit);
        auto result = co_await std::move(probing);
        ComponentStatus next = ComponentStatus::of(State::running);
        if (result) {
            bool in_grace = started && t.clock() - *started < grace;
            next = in_grace ? ComponentStatus::of(State::starting) : ComponentStatus::unhealthy(std::move(*result));
        }
        // A result that comes after a stop is dropped: a stopped component never turns unhealthy again. So is
        // one that comes after the probed child ended: the run loop has said what became of it.
        if (!sv->set_status_if_current(*c, generation, std::move(next), child.get())) co_return;
    }
}

}  // namespace kv
