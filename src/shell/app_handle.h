#pragma once
// The application handle: the desktop shell and the registered states (AppState, LinkRuntime, JobList).
// Cheap to copy and safe to move into tasks and threads; every copy keeps what it refers to alive.
#include <memory>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "platform/desktop.h"
#include "shell/app_state.h"

namespace kv {

namespace jobs {
class JobList;
}

class AppHandle {
public:
    AppHandle(std::shared_ptr<Desktop> desktop, std::shared_ptr<AppState> state, std::shared_ptr<LinkRuntime> link,
              std::shared_ptr<jobs::JobList> jobs)
        : desktop_(std::move(desktop)), state_(std::move(state)), link_(std::move(link)), jobs_(std::move(jobs)) {}

    Desktop& desktop() const { return *desktop_; }
    AppState& state() const { return *state_; }
    LinkRuntime& link() const { return *link_; }
    jobs::JobList& jobs() const { return *jobs_; }

    const std::shared_ptr<Desktop>& desktop_ptr() const { return desktop_; }
    const std::shared_ptr<AppState>& state_ptr() const { return state_; }
    const std::shared_ptr<LinkRuntime>& link_ptr() const { return link_; }
    const std::shared_ptr<jobs::JobList>& jobs_ptr() const { return jobs_; }

    // To every page window.
    DesktopResult<> emit(std::string_view event, const json::Json& payload) const {
        return desktop_->emit(event, payload);
    }
    void exit(int code) const { desktop_->exit(code); }

private:
    std::shared_ptr<Desktop> desktop_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<LinkRuntime> link_;
    std::shared_ptr<jobs::JobList> jobs_;
};

// A handle for the handlers the desktop and the state keep (tray, shortcut, terminate, the guest bot's restart):
// a strong one there would make the desktop or the state own itself, and neither would ever be freed. The link
// and the job list hold neither, so they are kept alive here.
class WeakAppHandle {
public:
    explicit WeakAppHandle(const AppHandle& app)
        : desktop_(app.desktop_ptr()), state_(app.state_ptr()), link_(app.link_ptr()), jobs_(app.jobs_ptr()) {}

    // The application while its desktop and state still exist.
    std::optional<AppHandle> lock() const {
        auto desktop = desktop_.lock();
        auto state = state_.lock();
        if (!desktop || !state) return std::nullopt;
        return AppHandle(std::move(desktop), std::move(state), link_, jobs_);
    }

private:
    std::weak_ptr<Desktop> desktop_;
    std::weak_ptr<AppState> state_;
    std::shared_ptr<LinkRuntime> link_;
    std::shared_ptr<jobs::JobList> jobs_;
};

// The interface event that carries component messages and the shell's own notices to the page.
inline constexpr std::string_view kEventName = "korvane://event";

}  // namespace kv
