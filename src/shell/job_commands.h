#pragma once
// The job commands' thin bodies: arguments and answers here, the work in the jobs library, the brain reached
// through the registered link.
#include <chrono>

#include <optional>

#include "jobs/host.h"
#include "shell/app_handle.h"
#include "shell/command.h"

namespace kv {

class LinkRuntime;

// The jobs' way to the paired brain over the link the body is given.
class LinkJobHost final : public jobs::JobHost {
public:
    explicit LinkJobHost(LinkRuntime& link) : link_(link) {}
    std::optional<json::Json> brain_state(const std::string& name) override;
    std::expected<void, std::string> brain_command(const std::string& id, const std::string& action) override;

    // A host that also tells the page windows: it keeps the application alive for a task that outlives its command.
    explicit LinkJobHost(AppHandle app) : link_(app.link()), app_(std::move(app)) {}
    void notify(const std::string& text) override;

private:
    LinkRuntime& link_;
    std::optional<AppHandle> app_;
};

// `jobs_list`, `job_toggle` and `agent_jobs`; `toggle_pause` is how long the brain gets before its list is read
// back after a switch.
cmd::Table job_commands(std::chrono::milliseconds toggle_pause = std::chrono::milliseconds(300));

}  // namespace kv
