// Installing one component: the chosen command run to its end, its outcome judged, the probe run again.
#include "supervisor/installer.h"

#include "supervisor/component_supervisor.h"
#include "supervisor/health.h"

namespace kv {

using State = ComponentStatus::State;

std::optional<Command> install_command(const Install& install, InstallPlatform platform) {
    if (platform == InstallPlatform::linux_) return install.cmd;
    if (install.windows) return install.windows;
    if (install.cmd) return install.cmd;
    if (install.winget)
        return Command{.cmd = "winget",
                       .args = {"install", "--id", *install.winget, "-e", "--accept-source-agreements",
                                "--accept-package-agreements", "--disable-interactivity"}};
    return std::nullopt;
}

std::string install_failure_text(const process::ExitStatus& status, std::string_view said) {
    std::string how = status.code     ? fmt::format("установщик завершился с ошибкой (код {})", *status.code)
                      : status.signal ? fmt::format("установщик прервал сигнал {}", *status.signal)
                                      : std::string("установщик завершился с ошибкой");
    if (said.empty()) return how + " и ничего не написал о причине";
    return fmt::format("{}: {}", how, said);
}

std::expected<void, SupervisorError> ComponentSupervisor::install_component(const std::string& id) {
    auto c = KV_TRY(component(id));
    if (!c->manifest.install) return {};
    set_component_status(*c, ComponentStatus::of(State::installing));
    log_component_line(*c, LogStream::supervisor, "устанавливаю");

    std::optional<std::string> failure;
    if (auto chosen = install_command(*c->manifest.install)) {
        auto spawned = process::Child::spawn(component_command(*chosen, variables_, secrets));
        if (!spawned) {
            failure = fmt::format("установщик не запустился: {}", spawn_error_text(spawned.error()));
        } else {
            // No time limit: an installer takes as long as it takes. Once it has ended, output still held open by a
            // process it left behind is not waited for long.
            auto out = spawned->take_output(std::chrono::seconds(5));
            if (!out.status.success()) failure = install_failure_text(out.status, first_error_line(out.err));
        }
    } else {
        failure = "для этой платформы способ установки не описан";
    }

    bool installed = probe_installed(*c);
    {
        std::lock_guard l(c->mutex);
        c->state.installed = installed;
    }
    // A tool is never started: once found it is installed and ready, not "stopped".
    if (installed)
        set_component_status(*c, ComponentStatus::of(c->manifest.kind == ComponentKind::tool ? State::ready : State::stopped));
    else set_component_status(*c, ComponentStatus::failed(failure.value_or("после установки компонент не нашёлся")));
    return {};
}

std::expected<void, std::string> ComponentSupervisor::install(const std::string& id) {
    if (auto r = install_component(id); !r) return std::unexpected(r.error().message());
    return {};
}

}  // namespace kv
