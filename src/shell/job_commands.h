#pragma once
// The job commands' thin bodies: arguments and answers here, the work in the jobs library, the brain reached
// through the registered link.
#include <chrono>

#include <optional>

#include "jobs/host.h"
#include "jobs/scheduler.h"
#include "shell/app_handle.h"
#include "shell/command.h"

namespace kv {

class LinkRuntime;
struct AppState;
class AppHandle;

// The jobs' way to the paired brain over the link the body is given, and, with the application's state, to the
// settings, the local brain and the video seam that a run needs.
class LinkJobHost final : public jobs::JobHost {
public:
    explicit LinkJobHost(LinkRuntime& link, AppState* state = nullptr) : link_(link), state_(state) {}
    std::optional<json::Json> brain_state(const std::string& name) override;
    std::expected<void, std::string> brain_command(const std::string& id, const std::string& action) override;

    // --- The runner's needs.
    std::expected<Config, std::string> config() override;
    std::optional<std::string> ask_brain(const std::string& text, std::chrono::seconds limit) override;
    std::expected<std::string, std::string> ask_local(const std::string& text, bool strong) override;
    std::string director_text(const jobs::Job& job) override;
    std::expected<std::string, std::string> clip_from_theme(const std::filesystem::path& folder, const std::string& answer,
                                                            const jobs::Job& job) override;
    std::optional<std::expected<std::string, std::string>> resume_clip(const std::filesystem::path& folder,
                                                                       const jobs::Job& job) override;
    // --- end of the runner's needs.

    // A host that also tells the page windows: it keeps the application alive for a task that outlives its command.
    explicit LinkJobHost(AppHandle app) : link_(app.link()), state_(app.state_ptr().get()), app_(std::move(app)) {}
    void notify(const std::string& text) override;
    void sign_in_ended(bool ok, const std::string& text, const std::optional<std::string>& fresh_consent) override;

private:
    LinkRuntime& link_;
    AppState* state_ = nullptr;
    std::optional<AppHandle> app_;
};

// --- The jobs loop: the real one over the application's job list, started once by setup.
void start_job_scheduler(const AppHandle& app, jobs::SchedulerOptions options = {});

// `jobs_list`, `job_run`, `job_toggle`, `jobs_runner` ({"local_model": the local tier's model or null, "paired"})
// and `agent_jobs`; `toggle_pause` is how long the brain gets before its list is read
// back after a switch.
cmd::Table job_commands(std::chrono::milliseconds toggle_pause = std::chrono::milliseconds(300));

}  // namespace kv
