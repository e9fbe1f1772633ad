#include "supervisor/records.h"

#include "base/library_text.h"
#include "settings/sandbox.h"

namespace kv {

std::string_view status_state_name(ComponentStatus::State s) {
    using S = ComponentStatus::State;
    switch (s) {
        case S::not_installed: return "not-installed";
        case S::installing: return "installing";
        case S::ready: return "ready";
        case S::stopped: return "stopped";
        case S::starting: return "starting";
        case S::running: return "running";
        case S::unhealthy: return "unhealthy";
        case S::failed: return "failed";
    }
    return "stopped";
}

std::string_view log_stream_name(LogStream s) {
    switch (s) {
        case LogStream::stdout_: return "stdout";
        case LogStream::stderr_: return "stderr";
        case LogStream::supervisor: return "supervisor";
    }
    return "supervisor";
}

LogLine LogRing::push(LogStream stream, std::string text) {
    LogLine line{stream, std::move(text), now_unix_ms()};
    if (lines_.size() >= kLogRingRoom) lines_.pop_front();
    lines_.push_back(line);
    return line;
}

json::Json status_json(const ComponentStatus& s) {
    json::Json j = json::Json::object();
    j["state"] = status_state_name(s.state);
    // A reason often ends in the system's English text ("не запускается: No such file or directory (os error 2)").
    if (s.is(ComponentStatus::State::unhealthy) || s.is(ComponentStatus::State::failed))
        j["reason"] = russian_library_text(s.reason);
    return j;
}

json::Json log_line_json(const LogLine& l) {
    json::Json j = json::Json::object();
    j["stream"] = log_stream_name(l.stream);
    j["text"] = l.text;
    j["at_ms"] = l.at_ms;
    return j;
}

json::Json log_lines_json(const std::vector<LogLine>& lines) {
    json::Json out = json::Json::array();
    for (const auto& l : lines) out.push_back(log_line_json(l));
    return out;
}

json::Json status_event_json(std::string_view id, const ComponentStatus& s) {
    json::Json j = json::Json::object();
    j["type"] = "status";
    j["id"] = id;
    j["status"] = status_json(s);
    return j;
}

json::Json log_event_json(std::string_view id, const LogLine& l) {
    json::Json j = json::Json::object();
    j["type"] = "log";
    j["id"] = id;
    j["line"] = log_line_json(l);
    return j;
}

}  // namespace kv
