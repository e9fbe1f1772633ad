#pragma once
// The record of one recording (meeting.json) and the meeting folders that hold it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kv::recorder {

namespace fs = std::filesystem;

enum class TrackKind { system, mic };
// "system" / "mic": the JSON name, also the start of the raw track's file name.
std::string_view track_name(TrackKind kind);

enum class MeetingState { recording, finished, interrupted };
std::string_view state_name(MeetingState state);

// Why a recording started.
struct Trigger {
    enum class Kind { manual, microphone_in_use, meeting_app, calendar };
    Kind kind = Kind::manual;
    std::string detail;  // the application's process name (meeting_app) or the event's title (calendar)

    static Trigger manual() { return {Kind::manual, {}}; }
    static Trigger microphone_in_use() { return {Kind::microphone_in_use, {}}; }
    static Trigger meeting_app(std::string app) { return {Kind::meeting_app, std::move(app)}; }
    static Trigger calendar(std::string title) { return {Kind::calendar, std::move(title)}; }

    // "manual", "microphone-in-use", {"meeting-app":{"app":…}}, {"calendar":{"title":…}}.
    json::Json to_json() const;
    // The compact form, as the meetings database keeps it: "\"manual\"", "{\"meeting-app\":{\"app\":\"zoom\"}}".
    std::string to_store_text() const;
    static json::Result<Trigger> decode(const json::Value& v);
    bool operator==(const Trigger&) const = default;
};

// A name that stays inside the folder it is joined to: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_file_name(std::string_view name);

struct TrackInfo {
    TrackKind track = TrackKind::system;
    std::string file;  // the raw track's file name inside the meeting folder
    std::uint16_t channels = 1;
    std::string format = "f32le";
    std::string device;
    std::uint64_t frames = 0;

    json::Json to_json() const;
    static json::Result<TrackInfo> decode(const json::Value& v);
    bool operator==(const TrackInfo&) const = default;
};

struct Meeting {
    std::string id;  // the decimal text of started_at
    std::uint64_t started_at = 0;
    std::optional<std::uint64_t> finished_at;
    Trigger trigger;
    MeetingState state = MeetingState::recording;
    std::uint32_t sample_rate = 0;
    std::vector<TrackInfo> tracks;
    std::optional<std::string> note;

    json::Json to_json() const;
    static json::Result<Meeting> decode(const json::Value& v);
    // meeting.json's form: two spaces per level, no line break at the end.
    std::string to_pretty() const;
    std::string to_compact() const;
    bool operator==(const Meeting&) const = default;
};

// "[…,…]": the records in their compact form, as `recorder_meetings` answers.
std::string meetings_to_compact(const std::vector<Meeting>& meetings);

// The folder name of a recording started at `started_at` (Unix seconds, UTC): "1970-01-01_00-00-00"; years past
// 9999 get as many digits as they need.
std::string folder_name(std::uint64_t started_at);

// Creates (with its parents) and returns the meeting folder; one that exists already is returned as it is.
IoResult<fs::path> create_meeting_folder(const fs::path& recordings, std::uint64_t started_at);
// system.f32le.raw / mic.f32le.raw inside the folder.
fs::path raw_track_path(const fs::path& folder, TrackKind kind);
fs::path meeting_file(const fs::path& folder);

// Replaces the folder's meeting.json through meeting.json.tmp, flushed to disk before the rename.
IoResult<void> write_meeting(const fs::path& folder, const Meeting& meeting);
// Reads the folder's meeting.json: any number of leading byte-order marks skipped, exactly one record.
IoResult<Meeting> read_meeting(const fs::path& folder);

// Turns every record of the recordings folder that still says "recording" (its program ended without stopping)
// into an interrupted one, with frames counted from the raw files; returns those records. A record of a start that
// never recorded (no track named, no raw file beside it) is removed with its folder when that is left empty. Never
// fails.
std::vector<Meeting> recover_interrupted_meetings(const fs::path& recordings);

inline constexpr std::string_view kInterruptedNote =
    "Запись оборвалась: приложение завершилось во время встречи. Дорожки на диске остались и пригодны для "
    "расшифровки.";

}  // namespace kv::recorder
