#include "supervisor/component_supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/library_text.h"
#include "platform/system.h"
#include "supervisor/dependencies.h"
#include "settings/secrets.h"
#include "supervisor/loops.h"

namespace kv {

using namespace std::chrono;
namespace se = supervisor_error;

ComponentSupervisor::ComponentSupervisor(std::vector<std::string> order,
                                         std::map<std::string, std::shared_ptr<Component>> components,
                                         Variables variables, SupervisorTiming timing)
    : order_(std::move(order)),
      components_(std::move(components)),
      variables_(std::move(variables)),
      timing_(std::move(timing)) {
    secrets = [](std::string_view name) { return secret_get(std::string(name)); };
}

std::expected<std::shared_ptr<ComponentSupervisor>, SupervisorError> ComponentSupervisor::create(
    std::vector<Manifest> manifests, Variables variables, SupervisorTiming timing) {
    auto ordered = start_order(manifests);
    if (!ordered) return std::unexpected(ordered.error());
    std::vector<std::string> order;
    for (const auto& m : *ordered) order.push_back(m.id);
    std::map<std::string, std::shared_ptr<Component>> components;
    for (auto& m : manifests) {
        auto id = m.id;
        components[id] = std::make_shared<Component>(std::move(m));
    }
    return std::shared_ptr<ComponentSupervisor>(
        new ComponentSupervisor(std::move(order), std::move(components), std::move(variables), std::move(timing)));
}

std::expected<std::shared_ptr<Component>, SupervisorError> ComponentSupervisor::component(const std::string& id) const {
    auto it = components_.find(id);
    if (it == components_.end()) return std::unexpected(SupervisorError{se::UnknownComponent{id}});
    return it->second;
}

void ComponentSupervisor::queue_event(SupervisorEvent event) {
    std::lock_guard l(queue_mutex_);
    queue_.push_back(std::move(event));
}

void ComponentSupervisor::flush_events() {
    std::lock_guard sending(send_mutex_);
    for (;;) {
        std::deque<SupervisorEvent> batch;
        {
            std::lock_guard l(queue_mutex_);
            batch.swap(queue_);
        }
        if (batch.empty()) return;
        for (auto& e : batch) events_.send(std::move(e));
    }
}

void ComponentSupervisor::set_component_status(Component& c, ComponentStatus status) {
    {
        std::lock_guard l(c.mutex);
        if (c.state.status == status) return;
        queue_event(status_event_json(c.manifest.id, status));
        c.state.status = std::move(status);
    }
    if (on_stored) on_stored(c.manifest.id);
    flush_events();
}

steady_clock::duration SupervisorTiming::seconds(std::uint64_t n) const {
    // Far beyond any wait, and still room to add it to a time point of the steady clock.
    constexpr auto most = steady_clock::duration::max() / 4;
    if (second <= steady_clock::duration::zero()) return steady_clock::duration::zero();
    if (n > static_cast<std::uint64_t>(most / second)) return most;
    return second * static_cast<std::int64_t>(n);
}

bool ComponentSupervisor::set_status_if_current(Component& c, std::uint64_t generation, ComponentStatus status,
                                                const process::Child* child) {
    {
        std::lock_guard l(c.mutex);
        if (!c.state.active || c.state.generation != generation) return false;
        if (child && c.state.child.get() != child) return true;
        if (c.state.status == status) return true;
        queue_event(status_event_json(c.manifest.id, status));
        c.state.status = std::move(status);
    }
    if (on_stored) on_stored(c.manifest.id);
    flush_events();
    return true;
}

void ComponentSupervisor::end_run(Component& c, std::uint64_t generation, std::optional<ComponentStatus> status) {
    {
        std::lock_guard l(c.mutex);
        if (c.state.generation != generation) return;
        c.state.active = false;
        if (!status || c.state.status == *status) return;
        queue_event(status_event_json(c.manifest.id, *status));
        c.state.status = std::move(*status);
    }
    if (on_stored) on_stored(c.manifest.id);
    flush_events();
}

void ComponentSupervisor::log_component_line(Component& c, LogStream stream, std::string text) {
    {
        std::lock_guard l(c.mutex);
        queue_event(log_event_json(c.manifest.id, c.state.log.push(stream, std::move(text))));
    }
    if (on_stored) on_stored(c.manifest.id);
    flush_events();
}

std::expected<json::Json, std::string> ComponentSupervisor::logs(const std::string& id) {
    auto c = component(id);
    if (!c) return std::unexpected(c.error().message());
    std::vector<LogLine> lines;
    {
        std::lock_guard l((*c)->mutex);
        lines = (*c)->state.log.lines();
    }
    return log_lines_json(lines);
}

// ---------------------------------------------------------------------------------------------------
// Start and stop

std::expected<void, SupervisorError> ComponentSupervisor::start_component(const std::string& id) {
    auto c = KV_TRY(component(id));
    if (c->manifest.kind == ComponentKind::tool) return std::unexpected(SupervisorError{se::NotAService{id}});
    std::uint64_t generation;
    {
        std::lock_guard l(c->mutex);
        if (c->state.active) return {};
        c->state.active = true;
        generation = ++c->state.generation;
        std::erase_if(c->state.tasks, [](const TaskHandle& t) { return t.is_finished(); });
    }
    // A loop of an earlier start still in a pause learns at once that it is no longer current.
    c->wake.bump();
    std::vector<TaskHandle> started;
    started.push_back(spawn(component_run_loop(shared_from_this(), c, generation), "component-run"));
    if (c->manifest.health) started.push_back(spawn(health_loop(shared_from_this(), c, generation), "component-health"));
    std::lock_guard l(c->mutex);
    for (auto& t : started) c->state.tasks.push_back(std::move(t));
    return {};
}

std::expected<void, SupervisorError> ComponentSupervisor::stop_component(const std::string& id) {
    auto c = KV_TRY(component(id));
    if (c->manifest.kind == ComponentKind::tool) return {};
    std::shared_ptr<process::Child> child;
    {
        std::lock_guard l(c->mutex);
        c->state.active = false;
        child = c->state.child;
    }
    c->wake.bump();

    if (child) {
        // Our own child leads its process group; the handle kills the group and every descendant, and only while
        // the child is not yet reaped, so its number is still ours.
        log_component_line(*c, LogStream::supervisor, "останавливаю");
        child->kill();
        std::lock_guard l(c->mutex);
        if (c->state.child == child) {
            c->state.child.reset();
            c->state.pid.reset();
        }
    } else if (auto port = service_port(c->manifest)) {
        // A process on the service's port is not ours: left over from an earlier run of the application.
        auto found = platform::listening_pid(*port);
        if (found && *found != static_cast<std::uint32_t>(::getpid())) {
            log_component_line(*c, LogStream::supervisor, "останавливаю");
            if (auto killed = platform::kill_process_tree(*found); !killed)
                return std::unexpected(SupervisorError{se::Stop{id, killed.error().message()}});
            std::lock_guard l(c->mutex);
            c->state.pid.reset();
        }
    }
    set_component_status(*c, ComponentStatus::of(ComponentStatus::State::stopped));
    return {};
}

std::expected<void, std::string> ComponentSupervisor::start(const std::string& id) {
    if (auto r = start_component(id); !r) return std::unexpected(r.error().message());
    return {};
}

std::expected<void, std::string> ComponentSupervisor::stop(const std::string& id) {
    if (auto r = stop_component(id); !r) return std::unexpected(r.error().message());
    return {};
}

std::expected<void, std::string> ComponentSupervisor::apply_mode(const std::vector<Manifest>& manifests, Mode mode) {
    auto wanted = mode_components(manifests, mode);
    for (const auto& id : order_) {
        if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) continue;
        auto& c = *components_.at(id);
        if (c.manifest.kind != ComponentKind::service) continue;
        // A component whose probe found no program is not installed: starting it could only fail, and every screen
        // calls it «не установлен», never broken.
        {
            std::lock_guard l(c.mutex);
            if (c.state.installed == false) continue;
        }
        KV_TRY_VOID(start(id));
    }
    return {};
}

void ComponentSupervisor::stop_all() {
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) (void)stop_component(*it);
}

bool ComponentSupervisor::settle(milliseconds limit) {
    auto deadline = steady_clock::now() + limit;
    for (;;) {
        bool busy = false;
        for (auto& [id, c] : components_) {
            std::lock_guard l(c->mutex);
            for (auto& t : c->state.tasks) busy = busy || !t.is_finished();
        }
        if (!busy) return true;
        if (steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// ---------------------------------------------------------------------------------------------------

std::optional<std::uint16_t> service_port(const Manifest& m) {
    if (!m.health) return std::nullopt;
    const auto* tcp = std::get_if<HealthTcp>(&*m.health);
    if (!tcp) return std::nullopt;
    std::string_view addr = tcp->addr;
    auto colon = addr.rfind(':');
    auto text = colon == std::string_view::npos ? addr : addr.substr(colon + 1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
    // The listing prints ports without leading zeros, so "08080" names no port it could show.
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (char ch : text) value = value * 10 + static_cast<unsigned>(ch - '0');
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string spawn_error_text(const process::ProcessError& e) {
    if (e.os_code != 0) return russian_library_text(IoError::from_errno(e.os_code).message());
    return russian_library_text(e.detail.empty() ? e.message() : e.detail);
}

}  // namespace kv
