#include "recorder/detection.h"

#include <algorithm>

#include "base/text.h"
#include "platform/audio.h"
#include "platform/system.h"

namespace kv::recorder {

namespace {

// The lines of a program's output, decoded with bad bytes replaced; a "\r" before "\n" is dropped.
std::vector<std::string> output_lines(std::string_view output) {
    std::string text = text::from_utf8_lossy(output);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (nl != std::string::npos && line.ends_with('\r')) line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return lines;
}

bool holds(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return text::ascii_iequals(n, name); });
}

std::string_view after_last_backslash(std::string_view s) {
    auto at = s.rfind('\\');
    return at == std::string_view::npos ? s : s.substr(at + 1);
}

const MeetingApp* table_entry(std::string_view name) {
    for (const MeetingApp& app : meeting_app_table())
        if (text::ascii_iequals(app.names.front(), name)) return &app;
    return nullptr;
}

// Whether a name of the apps list stands for a program among `names`: an application counts under any of its
// process names, so a browser in the baseline as "chromium" hides the app "chrome".
bool app_among(const std::vector<std::string>& names, std::string_view app) {
    const MeetingApp* entry = table_entry(app);
    if (!entry) return holds(names, app);
    return std::any_of(entry->names.begin(), entry->names.end(), [&](const std::string& n) { return holds(names, n); });
}

class SystemProbe final : public MeetingProbe {
public:
    explicit SystemProbe(std::chrono::milliseconds limit) : watch_(limit) {}

    std::vector<std::string> mic_users() override {
        // A step asks for the applications first and then for the users: both answers come from one look.
        if (step_) {
            auto [users, at] = std::move(*step_);
            step_.reset();
            if (std::chrono::steady_clock::now() - at < kOneStep) return users;
        }
        return look();
    }
    std::vector<std::string> meeting_apps() override {
        auto users = look();
        step_.emplace(users, std::chrono::steady_clock::now());
        return meeting_apps_among(users);
    }

private:
    // Longer than a step's two questions take, far shorter than the time between two steps: a program that let
    // the microphone go must not be seen a step later.
    static constexpr auto kOneStep = std::chrono::seconds(1);

    std::vector<std::string> look() {
        auto users = watch_.users();
        if (users.empty()) return {};
        return filter_mic_users(users, platform::process_names());
    }

    platform::audio::MicrophoneWatch watch_;
    std::optional<std::pair<std::vector<std::string>, std::chrono::steady_clock::time_point>> step_;
};

}  // namespace

const std::vector<MeetingApp>& meeting_app_table() {
    static const std::vector<MeetingApp> table = {
        {{"zoom"}},
        {{"teams"}},
        {{"teams-for-linux"}},
        {{"webex", "CiscoCollabHost"}},
        {{"slack"}},
        {{"Discord"}},
        {{"telegram-desktop", "Telegram"}},
        {{"chrome", "chromium"}},
        {{"msedge"}},
        {{"firefox", "firefox-esr"}},
    };
    return table;
}

std::vector<std::string> tasklist_names(std::string_view output) {
    std::vector<std::string> names;
    for (const std::string& line : output_lines(output)) {
        auto open = line.find('"');
        if (open == std::string::npos) continue;
        auto close = line.find('"', open + 1);
        auto name = std::string_view(line).substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        names.push_back(text::to_lower(name));
    }
    return names;
}

std::vector<std::string> consent_store_users(std::string_view output) {
    std::vector<std::string> users;
    std::optional<std::string> key;
    for (const std::string& raw : output_lines(output)) {
        std::string line = text::trim(raw);
        if (line.size() < 5) continue;
        if (line.starts_with("HKEY_")) {
            std::string last(after_last_backslash(line));
            std::replace(last.begin(), last.end(), '#', '\\');
            key = std::string(after_last_backslash(last));
        } else if (line.find("LastUsedTimeStop") != std::string::npos && line.ends_with("0x0")) {
            // A stop time of zero: the program is using the microphone now.
            if (key && !holds(users, *key)) users.push_back(*key);
        }
    }
    return users;
}

std::vector<std::string> filter_mic_users(const std::vector<std::string>& users, const std::vector<std::string>& running) {
    std::vector<std::string> lowered_running;
    lowered_running.reserve(running.size());
    for (const std::string& r : running) lowered_running.push_back(text::to_lower(r));
    std::vector<std::string> out;
    for (const std::string& user : users) {
        std::string lowered = text::to_lower(user);
        bool own = std::any_of(std::begin(kOwnNames), std::end(kOwnNames),
                               [&](std::string_view own_name) { return lowered.find(own_name) != std::string::npos; });
        if (own) continue;
        if (std::find(lowered_running.begin(), lowered_running.end(), lowered) == lowered_running.end()) continue;
        out.push_back(user);
    }
    return out;
}

std::vector<std::string> meeting_apps_among(const std::vector<std::string>& users) {
    std::vector<std::string> apps;
    for (const MeetingApp& app : meeting_app_table()) {
        bool present = std::any_of(app.names.begin(), app.names.end(), [&](const std::string& n) { return holds(users, n); });
        if (present) apps.push_back(app.names.front());
    }
    return apps;
}

std::unique_ptr<MeetingProbe> make_system_probe(std::chrono::milliseconds limit) {
    return std::make_unique<SystemProbe>(limit);
}

DetectorDecision MeetingDetector::poll(MeetingProbe& probe, Clock::time_point now) {
    std::vector<std::string> apps = probe.meeting_apps();
    std::vector<std::string> mics = probe.mic_users();

    if (!baseline) baseline = mics;
    std::erase_if(*baseline, [&](const std::string& name) { return !holds(mics, name); });
    std::erase_if(mics, [&](const std::string& name) { return holds(*baseline, name); });
    std::erase_if(apps, [&](const std::string& name) { return app_among(*baseline, name); });

    std::optional<std::string> app;
    if (!apps.empty()) app = apps.front();

    if (mics.empty()) {
        mic_since.reset();
    } else {
        if (!mic_since) mic_since = now;
        auto held = std::max(Clock::duration::zero(), now - *mic_since);
        // Other programs count once they have held the microphone for `hold` without a gap.
        if (!app && held >= hold) {
            last_seen = now;
            if (!active) {
                active = true;
                return {DetectorDecision::Kind::start, Trigger::microphone_in_use()};
            }
        }
    }
    // A known application needs no hold: every step that sees it is a sighting.
    if (app) {
        last_seen = now;
        if (!active) {
            active = true;
            return {DetectorDecision::Kind::start, Trigger::meeting_app(*app)};
        }
    }
    if (!active) return {DetectorDecision::Kind::idle, {}};

    if (manual) return {DetectorDecision::Kind::carry_on, {}};
    if (!last_seen || now - *last_seen >= idle) {
        active = false;
        mic_since.reset();
        last_seen.reset();
        return {DetectorDecision::Kind::stop, {}};
    }
    return {DetectorDecision::Kind::carry_on, {}};
}

void MeetingDetector::reset() {
    active = false;
    manual = false;
    mic_since.reset();
    last_seen.reset();
}

}  // namespace kv::recorder
