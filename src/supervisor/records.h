#pragma once
// What the supervisor tells about its components: the status of one component, its output and remark lines,
// the ring of its last lines (memory only), and the JSON of the events the interface receives.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kv {

struct ComponentStatus {
    enum class State { not_installed, installing, ready, stopped, starting, running, unhealthy, failed };
    State state = State::stopped;
    std::string reason;  // only for unhealthy and failed

    static ComponentStatus of(State s) { return {s, {}}; }
    static ComponentStatus unhealthy(std::string reason) { return {State::unhealthy, std::move(reason)}; }
    static ComponentStatus failed(std::string reason) { return {State::failed, std::move(reason)}; }
    bool is(State s) const { return state == s; }
    bool operator==(const ComponentStatus&) const = default;
};

// "not-installed", "installing", "ready", "stopped", "starting", "running", "unhealthy", "failed".
std::string_view status_state_name(ComponentStatus::State s);

enum class LogStream { stdout_, stderr_, supervisor };
std::string_view log_stream_name(LogStream s);  // "stdout", "stderr", "supervisor"

struct LogLine {
    LogStream stream = LogStream::supervisor;
    std::string text;
    std::uint64_t at_ms = 0;  // ms since 1970 UTC when stored
    bool operator==(const LogLine&) const = default;
};

inline constexpr std::size_t kLogRingRoom = 500;

// The last lines of one component, oldest first.
class LogRing {
public:
    // Stamps the line, stores it (dropping the oldest when full) and returns the stored copy.
    LogLine push(LogStream stream, std::string text);
    std::vector<LogLine> lines() const { return {lines_.begin(), lines_.end()}; }
    std::size_t size() const { return lines_.size(); }

private:
    std::deque<LogLine> lines_;
};

json::Json status_json(const ComponentStatus& s);  // {"state":"failed","reason":"…"}
json::Json log_line_json(const LogLine& l);         // {"stream":"stderr","text":"…","at_ms":…}
json::Json log_lines_json(const std::vector<LogLine>& lines);
json::Json status_event_json(std::string_view id, const ComponentStatus& s);  // {"type":"status","id":…,"status":…}
json::Json log_event_json(std::string_view id, const LogLine& l);             // {"type":"log","id":…,"line":…}

}  // namespace kv
