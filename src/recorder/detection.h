#pragma once
// When the recorder starts and stops by itself: a probe names the programs holding the microphone, and the
// detector turns what it saw at each step of the watch into one decision.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/meeting.h"

namespace kv::recorder {

// What the detector asks the system; its object belongs to the watch thread.
class MeetingProbe {
public:
    virtual ~MeetingProbe() = default;
    // The programs holding the microphone now.
    virtual std::vector<std::string> mic_users() = 0;
    // The known meeting applications among them, in table order, each spelled as its table entry's first name.
    virtual std::vector<std::string> meeting_apps() = 0;
};

// One known meeting application: the first name is what a trigger carries, every name matches.
struct MeetingApp {
    std::vector<std::string> names;
};

// The meeting applications in the order that breaks ties: the first of them holding the microphone names the
// trigger.
const std::vector<MeetingApp>& meeting_app_table();

// Programs never counted: the application itself, its recorder, and any program with "record" in its name.
inline constexpr std::string_view kOwnNames[] = {"korvane", "korvane-recorder", "record"};

// The running process names in `tasklist /fo csv /nh` output, lower-cased: each line's text between its first and
// second double quote.
std::vector<std::string> tasklist_names(std::string_view output);

// The programs whose LastUsedTimeStop in `reg query … /s /v LastUsedTimeStop` output is 0x0, each named by the
// last part of its key (a desktop program's key spells its path with "#" for "\"), in order, once each.
std::vector<std::string> consent_store_users(std::string_view output);

// Of `users`, in order, those that name none of our own programs and are running (`running` compared lower-cased).
std::vector<std::string> filter_mic_users(const std::vector<std::string>& users, const std::vector<std::string>& running);

// The table's applications among `users`, in table order, each spelled as in the table.
std::vector<std::string> meeting_apps_among(const std::vector<std::string>& users);

// The probe of this system: the sound server's recording streams and the running processes; each query of the
// sound server waits at most `limit` and then counts as no microphone user.
std::unique_ptr<MeetingProbe> make_system_probe(std::chrono::milliseconds limit = std::chrono::seconds(2));

struct DetectorDecision {
    enum class Kind { idle, start, carry_on, stop };
    Kind kind = Kind::idle;
    Trigger trigger;  // of a start

    bool operator==(const DetectorDecision&) const = default;
};

struct MeetingDetector {
    using Clock = std::chrono::steady_clock;

    // The microphone users of the first step, then only those of them still holding it; never grows.
    std::optional<std::vector<std::string>> baseline;
    // How long another program must hold the microphone before it starts a recording.
    Clock::duration hold = std::chrono::seconds(25);
    // How long after the last reason to record an automatic recording stops.
    Clock::duration idle = std::chrono::seconds(90);
    // Since when programs outside the baseline have held the microphone at every step.
    std::optional<Clock::time_point> mic_since;
    // The last step that saw a reason to record.
    std::optional<Clock::time_point> last_seen;
    bool active = false;  // a recording was started, by the detector or by hand, and not stopped by it
    bool manual = false;  // that recording was asked for by hand

    DetectorDecision poll(MeetingProbe& probe, Clock::time_point now);
    // After a stop by hand or a failed start; the baseline and the durations stay.
    void reset();
};

}  // namespace kv::recorder
