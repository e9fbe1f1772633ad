#pragma once
// The supervisor of the local components: every component of the manifests with its live state behind a lock
// of its own, the start order, the variables of the manifests and the channel of status and log events. A
// started service gets a run loop (and a health loop when its manifest has a check), both tasks of the runtime.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/process.h"
#include "settings/process_path.h"
#include "supervisor/error.h"
#include "supervisor/manifest.h"
#include "supervisor/records.h"
#include "supervisor/supervisor.h"

namespace kv {

// Every wait of the supervisor. The counts in seconds are those of the texts ("перезапуск через 4 с"); each
// lasts that many times `second`, so a test runs them on a short scale and the texts stay the same.
struct SupervisorTiming {
    std::chrono::steady_clock::duration second = std::chrono::seconds(1);
    std::chrono::steady_clock::duration port_connect = std::chrono::milliseconds(300);  // port held or free
    std::uint32_t port_tries = 10;       // a held port fails the start at this try…
    std::uint64_t port_retry_s = 3;      // …tried again after this pause before it,
    std::uint64_t port_held_s = 60;      // and after this one once it failed
    std::uint64_t backoff_first_s = 1;   // first restart pause, doubled after each
    std::uint64_t backoff_max_s = 60;
    std::uint64_t long_run_s = 60;       // a run this long sets the pause back to the first
    std::chrono::steady_clock::duration probe_limit = std::chrono::seconds(5);    // one health probe
    std::chrono::steady_clock::duration install_probe_limit = std::chrono::seconds(10);
    // The clock of lifetimes and grace periods; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;

    // Saturates: a count of seconds too large for the clock means "rarely", never a negative or wrapped wait.
    std::chrono::steady_clock::duration seconds(std::uint64_t n) const;
    std::chrono::steady_clock::time_point clock() const { return now ? now() : std::chrono::steady_clock::now(); }
};

struct ComponentState {
    ComponentStatus status;  // "stopped" at first
    LogRing log;
    std::vector<TaskHandle> tasks;  // run and health loops; finished ones are dropped at the next start
    std::optional<std::uint32_t> pid;
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::uint32_t restarts = 0;
    bool active = false;
    std::optional<bool> installed;
    // Raised by every start: a loop of an earlier start sees that it is no longer current and ends.
    std::uint64_t generation = 0;
    std::shared_ptr<process::Child> child;  // the live child of the current run, for a stop to kill
};

struct Component {
    explicit Component(Manifest m) : manifest(std::move(m)) {}
    const Manifest manifest;
    // Held only for reads and writes of `state` and the queuing of their events, never across a wait, a spawn or
    // the sending of an event.
    std::mutex mutex;
    ComponentState state;
    // Bumped by every start and stop, so that a loop's pause ends at once.
    Signal wake;

    // The start of `generation` is still in force.
    bool current(std::uint64_t generation) {
        std::lock_guard l(mutex);
        return state.active && state.generation == generation;
    }
};

class ComponentSupervisor final : public Supervisor, public std::enable_shared_from_this<ComponentSupervisor> {
public:
    // Fails only when the dependencies have a cycle. Events sent before anybody subscribes are lost.
    static std::expected<std::shared_ptr<ComponentSupervisor>, SupervisorError> create(
        std::vector<Manifest> manifests, Variables variables, SupervisorTiming timing = {});

    // The interface of the shell; errors as their display texts.
    Broadcast<SupervisorEvent>::Receiver subscribe() override { return events_.subscribe(); }
    json::Json snapshot() override;
    std::expected<json::Json, std::string> logs(const std::string& id) override;
    std::expected<void, std::string> apply_mode(const std::vector<Manifest>& manifests, Mode mode) override;
    void stop_all() override;
    void refresh_probes() override;
    std::expected<void, std::string> start(const std::string& id) override;
    std::expected<void, std::string> stop(const std::string& id) override;
    std::expected<void, std::string> install(const std::string& id) override;

    // The same operations with their error records.
    std::expected<std::shared_ptr<Component>, SupervisorError> component(const std::string& id) const;
    std::expected<void, SupervisorError> start_component(const std::string& id);
    std::expected<void, SupervisorError> stop_component(const std::string& id);
    std::expected<void, SupervisorError> install_component(const std::string& id);
    // Whether the component is installed by its probe: no probe, the expanded path exists, or the command ends
    // with 0 within the install probe limit. Blocking.
    bool probe_installed(const Component& c);

    // Stores the status and publishes it, only when it differs from the present one.
    void set_component_status(Component& c, ComponentStatus status);
    // The same only while the start of `generation` is in force; false when it no longer is. With `child`, only
    // while that child is still the component's live one (true, storing nothing, once it is not).
    bool set_status_if_current(Component& c, std::uint64_t generation, ComponentStatus status,
                               const process::Child* child = nullptr);
    // The final status of a run loop: stored together with the end of the start, so that whoever learns of
    // the status may start the component again at once. Nothing happens when a newer start owns the component.
    void end_run(Component& c, std::uint64_t generation, std::optional<ComponentStatus> status);
    // Appends the line to the component's ring and publishes it.
    void log_component_line(Component& c, LogStream stream, std::string text);
    // Events leave in the order their changes were stored: each is queued under the component's lock and sent
    // by whoever flushes first, so two quick changes never reach a listener the other way round.
    // `queue_event` only with the component's lock held; `flush_events` never with it.
    void queue_event(SupervisorEvent event);
    void flush_events();
    // Called between storing a change and sending its event, with no lock held; a test holds one change there.
    std::function<void(const std::string& id)> on_stored;

    const std::vector<std::string>& order() const { return order_; }
    const Variables& variables() const { return variables_; }
    const SupervisorTiming& timing() const { return timing_; }
    // How secrets of the commands are read (the secret store unless replaced).
    SecretReader secrets;

    // Waits until no run or health loop is left, at most `limit`; true when none is.
    bool settle(std::chrono::milliseconds limit);

private:
    ComponentSupervisor(std::vector<std::string> order, std::map<std::string, std::shared_ptr<Component>> components,
                        Variables variables, SupervisorTiming timing);

    std::vector<std::string> order_;
    std::map<std::string, std::shared_ptr<Component>> components_;
    Variables variables_;
    SupervisorTiming timing_;
    Broadcast<SupervisorEvent> events_{kSupervisorEventRoom};
    std::mutex queue_mutex_;
    std::deque<SupervisorEvent> queue_;
    std::mutex send_mutex_;  // held by the one flush that sends, so batches never overtake each other
};

// The port of a service: the text after the last ":" of its "tcp" check (all of it without ":"), when it is
// ASCII digits without a leading zero and at most 65535.
std::optional<std::uint16_t> service_port(const Manifest& m);

// The system's text of a failed start, said in Russian: "файла нет" for a missing program.
std::string spawn_error_text(const process::ProcessError& e);

}  // namespace kv
