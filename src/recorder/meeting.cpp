#include "recorder/meeting.h"

#include <charconv>
#include <system_error>

#include "base/civil_date.h"
#include "base/files.h"
#include "base/text.h"

namespace kv::recorder {

namespace {

const std::vector<std::string_view> kTrackNames{"system", "mic"};
const std::vector<std::string_view> kStateNames{"recording", "finished", "interrupted"};
const std::vector<std::string_view> kTriggerNames{"manual", "microphone-in-use", "meeting-app", "calendar"};

template <class E>
json::Result<E> decode_enum(const json::Value& v, const std::vector<std::string_view>& names) {
    auto i = json::decode_variant(v, names);
    if (!i) return std::unexpected(i.error());
    return static_cast<E>(*i);
}

// Texts of the record come from the sound server, the detector and the calendar; one that is not valid UTF-8 is
// written with replacement characters rather than losing the whole record.
std::string utf8(std::string_view s) { return text::from_utf8_lossy(s); }

json::Json optional_json(const std::optional<std::uint64_t>& value) {
    if (!value) return nullptr;
    return *value;
}
json::Json optional_json(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return utf8(*value);
}

// A fault of the JSON text itself as " at line L column C" says it, like every other fault of the record.
std::string located(const json::Error& e) {
    if (e.line != 0) return e.message();
    constexpr std::string_view head = "parse error at line ";
    std::string_view msg = e.msg;
    if (!msg.starts_with(head)) return e.msg;
    std::string_view rest = msg.substr(head.size());
    std::size_t line = 0, column = 0;
    auto [after_line, ec1] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
    rest.remove_prefix(static_cast<std::size_t>(after_line - rest.data()));
    constexpr std::string_view mid = ", column ";
    if (ec1 != std::errc{} || !rest.starts_with(mid)) return e.msg;
    rest.remove_prefix(mid.size());
    auto [after_column, ec2] = std::from_chars(rest.data(), rest.data() + rest.size(), column);
    rest.remove_prefix(static_cast<std::size_t>(after_column - rest.data()));
    if (ec2 != std::errc{} || !rest.starts_with(": ")) return e.msg;
    std::string what(rest.substr(2));
    if (what.ends_with("; expected end of input")) what = "trailing characters";
    return fmt::format("{} at line {} column {}", what, line, column);
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string_view track_name(TrackKind kind) { return kTrackNames[static_cast<std::size_t>(kind)]; }
std::string_view state_name(MeetingState state) { return kStateNames[static_cast<std::size_t>(state)]; }

json::Json Trigger::to_json() const {
    switch (kind) {
        case Kind::manual: return "manual";
        case Kind::microphone_in_use: return "microphone-in-use";
        case Kind::meeting_app: return json::Json{{"meeting-app", json::Json{{"app", utf8(detail)}}}};
        case Kind::calendar: return json::Json{{"calendar", json::Json{{"title", utf8(detail)}}}};
    }
    return nullptr;
}

std::string Trigger::to_store_text() const { return json::to_compact(to_json()).value_or(std::string{}); }

json::Result<Trigger> Trigger::decode(const json::Value& v) {
    if (v.is_string()) {
        auto kind = decode_enum<Kind>(v, kTriggerNames);
        if (!kind) return std::unexpected(kind.error());
        if (*kind == Kind::meeting_app || *kind == Kind::calendar)
            return std::unexpected(v.error(fmt::format("invalid type: unit variant, expected struct variant `{}`", v.string)));
        return Trigger{*kind, {}};
    }
    if (!v.is_object()) return std::unexpected(v.invalid_type("enum Trigger"));
    if (v.members.size() != 1)
        return std::unexpected(v.error(fmt::format("invalid value: map with {} entries, expected map with a single key",
                                                   v.members.size())));
    const auto& [name, inner] = v.members.front();
    Trigger t;
    auto found = std::find(kTriggerNames.begin(), kTriggerNames.end(), name);
    if (found == kTriggerNames.end()) return std::unexpected(inner.error(json::unknown_variant_message(name, kTriggerNames)));
    t.kind = static_cast<Kind>(found - kTriggerNames.begin());
    if (t.kind == Kind::manual || t.kind == Kind::microphone_in_use)
        return std::unexpected(inner.error(fmt::format("invalid type: {}, expected unit variant `{}`", inner.describe(), name)));
    const bool app = t.kind == Kind::meeting_app;
    json::Fields f(inner, app ? "struct variant Trigger::MeetingApp" : "struct variant Trigger::Calendar");
    f.required(app ? "app" : "title", t.detail);
    if (auto ok = f.finish(); !ok) return std::unexpected(ok.error());
    return t;
}

json::Json TrackInfo::to_json() const {
    json::Json j = json::Json::object();
    j["track"] = track_name(track);
    j["file"] = utf8(file);
    j["channels"] = channels;
    j["format"] = utf8(format);
    j["device"] = utf8(device);
    j["frames"] = frames;
    return j;
}

json::Result<TrackInfo> TrackInfo::decode(const json::Value& v) {
    TrackInfo t;
    json::Fields f(v, "struct TrackInfo");
    f.custom("track", true, [&t](const json::Value& x) -> json::Result<void> {
         auto k = decode_enum<TrackKind>(x, kTrackNames);
         if (!k) return std::unexpected(k.error());
         t.track = *k;
         return {};
     })
        .custom("file", true,
                [&t](const json::Value& x) -> json::Result<void> {
                    if (!x.is_string()) return std::unexpected(x.invalid_type("a string"));
                    // The name is joined to the meeting folder, read and later deleted: it must stay inside.
                    if (!is_plain_file_name(x.string))
                        return std::unexpected(x.error("invalid value: a track file must be one plain name inside "
                                                       "the meeting folder"));
                    t.file = x.string;
                    return {};
                })
        .required("channels", t.channels)
        .required("format", t.format)
        .required("device", t.device)
        .optional("frames", t.frames);
    if (auto ok = f.finish(); !ok) return std::unexpected(ok.error());
    return t;
}

json::Json Meeting::to_json() const {
    json::Json j = json::Json::object();
    j["id"] = utf8(id);
    j["started_at"] = started_at;
    j["finished_at"] = optional_json(finished_at);
    j["trigger"] = trigger.to_json();
    j["state"] = state_name(state);
    j["sample_rate"] = sample_rate;
    json::Json list = json::Json::array();
    for (const TrackInfo& t : tracks) list.push_back(t.to_json());
    j["tracks"] = std::move(list);
    j["note"] = optional_json(note);
    return j;
}

json::Result<Meeting> Meeting::decode(const json::Value& v) {
    Meeting m;
    json::Fields f(v, "struct Meeting");
    f.required("id", m.id)
        .required("started_at", m.started_at)
        .optional("finished_at", m.finished_at)
        .custom("trigger", true,
                [&m](const json::Value& x) -> json::Result<void> {
                    auto t = Trigger::decode(x);
                    if (!t) return std::unexpected(t.error());
                    m.trigger = std::move(*t);
                    return {};
                })
        .custom("state", true,
                [&m](const json::Value& x) -> json::Result<void> {
                    auto s = decode_enum<MeetingState>(x, kStateNames);
                    if (!s) return std::unexpected(s.error());
                    m.state = *s;
                    return {};
                })
        .required("sample_rate", m.sample_rate)
        .required("tracks", m.tracks)
        .optional("note", m.note);
    if (auto ok = f.finish(); !ok) return std::unexpected(ok.error());
    return m;
}

// Every text went through utf8() above, so the writers cannot fail here.
std::string Meeting::to_pretty() const { return json::to_pretty(to_json()).value_or("{}"); }

std::string Meeting::to_compact() const { return json::to_compact(to_json()).value_or("{}"); }

std::string meetings_to_compact(const std::vector<Meeting>& meetings) {
    std::string out = "[";
    for (std::size_t i = 0; i < meetings.size(); ++i) {
        if (i) out += ',';
        out += meetings[i].to_compact();
    }
    out += ']';
    return out;
}

std::string folder_name(std::uint64_t started_at) {
    const std::uint64_t days = started_at / 86400, s = started_at % 86400;
    const CivilDate date = civil_from_days(static_cast<std::int64_t>(days));
    return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", date.year, date.month, date.day, s / 3600, s % 3600 / 60,
                       s % 60);
}

IoResult<fs::path> create_meeting_folder(const fs::path& recordings, std::uint64_t started_at) {
    fs::path folder = recordings / folder_name(started_at);
    KV_TRY_VOID(files::create_dirs(folder));
    return folder;
}

fs::path raw_track_path(const fs::path& folder, TrackKind kind) {
    return folder / (std::string(track_name(kind)) + ".f32le.raw");
}

fs::path meeting_file(const fs::path& folder) { return folder / "meeting.json"; }

IoResult<void> write_meeting(const fs::path& folder, const Meeting& meeting) {
    return files::write_atomic(meeting_file(folder), folder / "meeting.json.tmp", meeting.to_pretty());
}

IoResult<Meeting> read_meeting(const fs::path& folder) {
    std::string bytes = KV_TRY(files::read(meeting_file(folder)));
    if (!text::is_valid_utf8(bytes)) return std::unexpected(IoError::custom("stream did not contain valid UTF-8"));
    auto value = json::parse(text::skip_boms(bytes));
    if (!value) return std::unexpected(IoError::custom(located(value.error())));
    auto meeting = Meeting::decode(*value);
    if (!meeting) return std::unexpected(IoError::custom(meeting.error().message()));
    return std::move(*meeting);
}

namespace {

// A record still "recording" that names no track, beside no raw track file: its start never got to record.
bool never_recorded(const fs::path& folder, const Meeting& meeting) {
    if (!meeting.tracks.empty()) return false;
    std::error_code ec;
    for (TrackKind kind : {TrackKind::system, TrackKind::mic})
        if (fs::exists(raw_track_path(folder, kind), ec) || ec) return false;
    return true;
}

}  // namespace

std::vector<Meeting> recover_interrupted_meetings(const fs::path& recordings) {
    std::vector<Meeting> recovered;
    std::error_code ec;
    fs::directory_iterator it(recordings, ec);
    if (ec) return recovered;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || entry_ec) continue;
        const fs::path folder = it->path();
        auto meeting = read_meeting(folder);
        if (!meeting || meeting->state != MeetingState::recording) continue;
        if (never_recorded(folder, *meeting)) {
            // A start that failed before it recorded (an older version left such records): nothing to recover.
            std::error_code gone;
            fs::remove(meeting_file(folder), gone);
            fs::remove(folder / "meeting.json.tmp", gone);
            fs::remove(folder, gone);  // only an empty folder goes
            continue;
        }
        meeting->state = MeetingState::interrupted;
        meeting->note = std::string(kInterruptedNote);
        for (TrackInfo& t : meeting->tracks) {
            std::error_code size_ec;
            const std::uintmax_t size = fs::file_size(folder / t.file, size_ec);
            if (size_ec) continue;
            t.frames = size / (std::max<std::uint64_t>(t.channels, 1) * 4);
        }
        if (!write_meeting(folder, *meeting)) continue;
        recovered.push_back(std::move(*meeting));
    }
    return recovered;
}

}  // namespace kv::recorder
