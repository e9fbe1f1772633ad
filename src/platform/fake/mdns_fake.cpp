#include <thread>

#include "platform/mdns.h"

namespace kv {

std::optional<std::string> MdnsService::txt_value(std::string_view key) const {
    for (const MdnsTxt& t : txt)
        if (t.key == key) return t.value;
    return std::nullopt;
}

ScriptedMdnsBrowser::ScriptedMdnsBrowser(std::vector<MdnsEvent> events, bool hold_open,
                                         std::optional<std::string> browse_error)
    : events_(events.begin(), events.end()), hold_open_(hold_open), browse_error_(std::move(browse_error)) {}

std::expected<void, std::string> ScriptedMdnsBrowser::browse(std::string_view service_type) {
    browsed = std::string(service_type);
    if (browse_error_) return std::unexpected(*browse_error_);
    return {};
}

std::optional<MdnsEvent> ScriptedMdnsBrowser::next(std::chrono::steady_clock::duration wait) {
    if (!was_shut_down && !events_.empty()) {
        MdnsEvent e = std::move(events_.front());
        events_.pop_front();
        return e;
    }
    if (hold_open_ && !was_shut_down) std::this_thread::sleep_for(wait);
    return std::nullopt;
}

void ScriptedMdnsBrowser::shutdown() { was_shut_down = true; }

}  // namespace kv
