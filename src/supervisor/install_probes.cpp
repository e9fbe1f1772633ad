#include "supervisor/install_probes.h"

#include <filesystem>

#include "base/library_text.h"
#include "supervisor/component_supervisor.h"

namespace kv {

using State = ComponentStatus::State;

std::optional<std::string> explain_text(const Manifest& m, const ComponentStatus& status) {
    if (status.is(State::not_installed)) return fmt::format("{} не установлен на этой машине", m.name);
    if (status.is(State::unhealthy) || status.is(State::failed)) {
        if (m.explain) return fmt::format("{} ({})", *m.explain, status.reason);
        return status.reason;
    }
    return std::nullopt;
}

json::Json component_view(const Manifest& m, const ComponentRow& row) {
    auto or_null = [](const auto& v) { return v ? json::Json(*v) : json::Json(nullptr); };
    json::Json j = json::Json::object();
    j["id"] = m.id;
    j["name"] = m.name;
    j["kind"] = component_kind_name(m.kind);
    j["description"] = or_null(m.description);
    j["explain"] = or_null(explain_text(m, row.status));
    j["status"] = status_json(row.status);
    j["installed"] = or_null(row.installed);
    j["pid"] = or_null(row.pid);
    j["restarts"] = row.restarts;
    j["vram_mb"] = m.resources.vram_mb;
    j["ram_mb"] = m.resources.ram_mb;
    j["depends_on"] = m.depends_on;
    json::Json modes = json::Json::array();
    for (auto mode : m.modes) modes.push_back(mode_name(mode));
    j["modes"] = modes;
    // Why it does not work, in the words the top bar's messages use (the system's own texts turned Russian).
    j["why"] = row.status.is(State::unhealthy) || row.status.is(State::failed)
                   ? json::Json(russian_library_text(row.status.reason))
                   : json::Json(nullptr);
    return j;
}

json::Json ComponentSupervisor::snapshot() {
    json::Json rows = json::Json::array();
    for (const auto& id : order_) {
        auto& c = *components_.at(id);
        ComponentRow row;
        {
            std::lock_guard l(c.mutex);
            row = {c.state.status, c.state.installed, c.state.pid, c.state.restarts};
        }
        rows.push_back(component_view(c.manifest, row));
    }
    return rows;
}

bool ComponentSupervisor::probe_installed(const Component& c) {
    if (!c.manifest.probe) return true;
    if (const auto* path = std::get_if<ProbePath>(&*c.manifest.probe)) {
        std::error_code ec;
        return std::filesystem::exists(expand_variables(path->path, variables_), ec);
    }
    const auto& command = std::get<ProbeCommand>(*c.manifest.probe).command;
    auto cmd = component_command(command, variables_, secrets);
    cmd.capture = false;
    auto ran = process::run(std::move(cmd), std::chrono::duration_cast<std::chrono::milliseconds>(timing_.install_probe_limit));
    return ran && ran->status.success();
}

void ComponentSupervisor::refresh_probes() {
    for (const auto& id : order_) {
        auto& c = *components_.at(id);
        bool installed = probe_installed(c);
        {
            std::lock_guard l(c.mutex);
            c.state.installed = installed;
            const auto& now = c.state.status;
            if (now.is(State::not_installed) || now.is(State::ready) || now.is(State::stopped)) {
                auto next = ComponentStatus::of(!installed                                   ? State::not_installed
                                                : c.manifest.kind == ComponentKind::tool ? State::ready
                                                                                         : State::stopped);
                if (next != now) {
                    queue_event(status_event_json(id, next));
                    c.state.status = next;
                }
            }
        }
        flush_events();
    }
}

}  // namespace kv
