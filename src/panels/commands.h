#pragma once
// The panel operations behind the interface commands: adding a panel, building one from a phrase, rebuilding a
// rule, removing a panel, and asking the brain for a rule (the paired machine first, the local router else).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panels/brain_link.h"
#include "panels/engine.h"
#include "panels/records.h"

namespace kv {
class Router;
}

namespace kv::panels {

// What the operations ask the brain through and how long they wait.
// The longest a build waits for the brain's rule before it gives up with kBuildTooLong; the paired Mac's wait fits
// inside it with a minute left for the local brain.
inline constexpr std::chrono::milliseconds kBuildLimit{std::chrono::seconds(360)};
inline constexpr std::string_view kBuildCancelled = "построение отменено — панель не сохранена";

struct PanelBrain {
    // Shared: an ask given up on (too long, or cancelled) runs on to its own end, and what it uses stays alive.
    std::shared_ptr<BrainLink> link;
    std::shared_ptr<Router> router;  // none: the local brain is not built
    std::chrono::milliseconds link_limit{std::chrono::seconds(300)};
    std::chrono::milliseconds build_limit = kBuildLimit;
    FetchOptions fetch;
    std::function<std::int64_t()> now;  // Unix seconds; none: the system clock
    // The caller's name for this build, which a cancel names; empty: no cancel reaches it.
    std::string build;
};

// The rule's answer text, or the error text the commands show unchanged. Bounded by `build_limit` and ended at once
// by cancel_build of its build or a stop of the caller's scope; the ask left behind is stopped too (the runtime's
// child killed, the link's wait ended) and its answer goes nowhere.
std::expected<std::string, std::string> ask_brain(const PanelBrain& brain, const std::string& question);
// "мозг не ответил за {} — …" with the limit in minutes (seconds under one minute).
std::string build_too_long(std::chrono::milliseconds limit);
// Stops the builds of that name that run now and have not begun to save, and no other build: each ends at once
// with kBuildCancelled (its fetch soon after), saves nothing, and what its ask started is killed. True when one
// was stopped: then nothing of it is saved. An empty name reaches none.
bool cancel_build(std::string_view build);
// Stops every build that runs now, as a cancel does: the application quits and does not wait for the brain.
void stop_all_builds();

// "PANEL_" and the id upper-cased with every "-" as "_".
std::string secret_name_for(std::string_view id);
// The first line of an answer (without a carriage return before its line feed), at most 200 characters.
std::string answer_excerpt(std::string_view answer);

// An id that neither a saved panel nor a panel still being made has: "panel-<secs>", else the first free
// "panel-<secs+1>", …; held until the reservation ends, so two panels made in one second never share it.
class IdReservation {
public:
    explicit IdReservation(std::int64_t secs);
    ~IdReservation();
    IdReservation(const IdReservation&) = delete;
    IdReservation& operator=(const IdReservation&) = delete;
    const std::string& id() const { return id_; }

private:
    std::string id_;
};

struct AddRequest {
    std::string name, url, prompt;
    std::optional<std::string> auth_header, auth_value;
};

// Each gives the views after its change, or the command's error text.
using ViewsResult = std::expected<std::vector<PanelView>, std::string>;
ViewsResult panel_add(const PanelBrain& brain, const AddRequest& request);
ViewsResult panel_from_prompt(const PanelBrain& brain, const std::string& prompt);
ViewsResult panel_rebuild(const PanelBrain& brain, const std::string& id);
ViewsResult panel_remove(const std::string& id, const FetchOptions& fetch = {});

}  // namespace kv::panels
