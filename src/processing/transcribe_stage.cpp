#include "processing/transcribe_stage.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <compare>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/threads.h"
#include "base/text.h"
#include "processing/cloud_transcriber.h"
#include "processing/crosstalk.h"
#include "processing/encode.h"
#include "processing/summary.h"
#include "processing/transcribe_inputs.h"
#include "processing/whisper.h"
#include "processing/worker.h"

namespace kv::processing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "korvane_pipeline::worker";

StageFailure failure(std::string text) { return StageFailure{std::move(text), false}; }

void info(std::string_view text) { log::info(kTarget, text); }

bool readable(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void sort_by_start(std::vector<Segment>& segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
        return std::strong_order(a.start, b.start) < 0;
    });
}

template <class T>
std::optional<T> whole_number(std::string_view s) {
    T value{};
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || (s.front() == '-' && std::is_unsigned_v<T>)) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        auto at = s.find(sep, from);
        parts.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}

// The engine's segments, or the stage's failure.
StageResult transcribe_with(const std::vector<TrackInput>& inputs, Transcriber& engine, std::vector<Segment>& out) {
    auto segments = transcribe_inputs(inputs, engine);
    if (!segments) return std::unexpected(failure(segments.error().message()));
    out = std::move(*segments);
    return {};
}

StageResult transcribe_in_cloud(const std::vector<TrackInput>& inputs, std::vector<Segment>& out) {
    auto cloud = CloudTranscriber::create();
    if (!cloud) return std::unexpected(failure(cloud.error().message()));
    return transcribe_with(inputs, **cloud, out);
}

}  // namespace

std::vector<TrackInput> collect_track_files(const std::vector<recorder::TrackInfo>& tracks, const fs::path& folder) {
    std::vector<TrackInput> inputs;
    for (const recorder::TrackInfo& t : tracks) {
        fs::path copy = track_wav_path(folder, t.track);
        if (readable(copy)) inputs.push_back({t.track, copy});
    }
    return inputs;
}

TranscriptionInputs transcription_inputs(const std::vector<recorder::TrackInfo>& tracks, const fs::path& folder,
                                         const std::optional<fs::path>& mix) {
    TranscriptionInputs out{collect_track_files(tracks, folder), false};
    if (out.inputs.empty() && mix && readable(*mix)) {
        out.inputs.push_back({recorder::TrackKind::system, *mix});
        out.mixed = true;
    }
    return out;
}

SoundToSend sound_to_transcribe(const fs::path& folder, const std::optional<fs::path>& mix) {
    auto record = recorder::read_meeting(folder);
    const std::vector<recorder::TrackInfo> none;
    const std::vector<recorder::TrackInfo>& tracks = record ? record->tracks : none;
    const double rate = record ? record->sample_rate : 0;
    auto counted = [&](const recorder::TrackInfo& t) -> std::optional<double> {
        if (t.frames == 0 || rate <= 0) return std::nullopt;
        return static_cast<double>(t.frames) / rate;
    };
    const TranscriptionInputs sent = transcription_inputs(tracks, folder, mix);
    SoundToSend out;
    for (const TrackInput& input : sent.inputs) {
        std::optional<double> seconds;
        for (const recorder::TrackInfo& t : tracks) {
            if (!sent.mixed && t.track != input.kind) continue;
            if (auto own = counted(t)) seconds = std::max(seconds.value_or(0.0), *own);
        }
        if (!seconds)
            if (auto read = audio_seconds(input.path)) seconds = *read;
        if (!seconds) {
            out.measured = false;
            continue;
        }
        out.heard += *seconds;
        out.recorded = std::max(out.recorded, *seconds);
    }
    return out;
}

PeerTranscription transcribe_via_peer(const std::vector<TrackInput>& inputs, PeerHook& hook) {
    std::vector<Segment> all;
    for (const TrackInput& input : inputs) {
        PeerTranscription answer = hook.transcribe(input.path);
        if (answer.kind != PeerTranscription::Kind::Done) return answer;
        for (Segment& s : label_peer_segments(std::move(answer.segments), speaker_label(input.kind)))
            all.push_back(std::move(s));
    }
    sort_by_start(all);
    return PeerTranscription::done(std::move(all));
}

StageResult run_transcribe_stage(const Worker& worker, const store::ProcessedMeeting& entry, const fs::path& folder,
                                 const recorder::Meeting& meeting) {
    std::optional<fs::path> mix;
    auto audio = std::find_if(entry.artifacts.begin(), entry.artifacts.end(),
                              [](const store::Artifact& a) { return a.kind == store::ArtifactKind::audio; });
    if (audio != entry.artifacts.end()) mix = audio->path;
    TranscriptionInputs sent = transcription_inputs(meeting.tracks, folder, mix);
    if (sent.inputs.empty()) return std::unexpected(failure("нет ни дорожек, ни сведённой записи"));
    if (sent.mixed) info("дорожек нет — разбираю сведённую запись");
    std::vector<TrackInput> inputs = std::move(sent.inputs);
    const bool from_tracks = !sent.mixed;

    std::vector<Segment> segments;
    std::shared_ptr<PeerHook> hook = worker.hook();
    PeerTranscription answer = PeerTranscription::no_peer();
    std::unique_ptr<WhisperTranscriber> local = WhisperTranscriber::find(worker.data_dir());
    if (!local && hook) answer = transcribe_via_peer(inputs, *hook);
    if (local) {
        info("расшифровываю локально");
        if (auto r = transcribe_with(inputs, *local, segments); !r) return r;
    } else if (answer.kind != PeerTranscription::Kind::NoPeer) {
        switch (answer.kind) {
            case PeerTranscription::Kind::Done:
                info("своего whisper нет — расшифровал мак");
                segments = std::move(answer.segments);
                break;
            case PeerTranscription::Kind::Failed:
                info("своего whisper нет — расшифровал мак");
                return std::unexpected(failure(answer.text));
            case PeerTranscription::Kind::Queued:
                info("мак взял расшифровку в работу — жду его");
                return std::unexpected(StageFailure{std::string(kHeldByMacText), true});
            case PeerTranscription::Kind::Unsupported:
                info("мак не умеет — расшифровываю в облаке");
                if (auto r = transcribe_in_cloud(inputs, segments); !r) return r;
                break;
            case PeerTranscription::Kind::NoPeer: break;
        }
    } else {
        info("ни своего whisper, ни мака — расшифровываю в облаке");
        if (auto r = transcribe_in_cloud(inputs, segments); !r) return r;
    }

    if (from_tracks) {
        std::vector<std::pair<std::string, fs::path>> labelled;
        for (const TrackInput& input : inputs) labelled.emplace_back(speaker_label(input.kind), input.path);
        std::size_t before = segments.size();
        segments = remove_crosstalk(segments, measure_speaker_levels(labelled));
        if (segments.size() < before) info(fmt::format("убрано переголосок: {}", before - segments.size()));
    } else {
        segments = label_mixed_segments(std::move(segments));
    }

    // A quit may have cut the measurements short: what is left is no transcript to keep.
    if (stop_requested()) return std::unexpected(failure(std::string(kStoppedByQuit)));
    Transcript transcript{std::move(segments)};
    fs::path json_path = folder / "transcript.json";
    if (auto w = files::write_in_place(json_path, transcript.to_json()); !w)
        return std::unexpected(failure(w.error().message()));
    if (auto w = files::write_in_place(folder / "transcript.srt", transcript_srt(transcript.segments)); !w)
        return std::unexpected(failure(w.error().message()));
    if (auto saved = worker.store().save_artifact(entry.id, store::ArtifactKind::transcript, json_path.string());
        !saved)
        return std::unexpected(failure(saved.error().message()));
    return {};
}

void hand_off_meeting(PeerHook& hook, const std::string& meeting_id, const fs::path& folder,
                      const std::string& summary, const Transcript& transcript) {
    MeetingSummary meeting{meeting_id, started_at_from_folder_name(folder), extract_title(summary), summary,
                           transcript_text(transcript.segments)};
    RememberOutcome outcome = hook.remember(meeting);
    switch (outcome.kind) {
        case RememberOutcome::Kind::Delivered: info("встреча отдана мозгу"); break;
        case RememberOutcome::Kind::Unreachable: info("мак не на связи — встреча осталась здесь"); break;
        // A machine with no mac keeps its meetings by design: nothing to say.
        case RememberOutcome::Kind::NoPeer: break;
        case RememberOutcome::Kind::Refused:
            log::warn(kTarget, fmt::format("мозг не принял встречу: {}", outcome.text));
            break;
    }
}

std::uint64_t started_at_from_folder_name(const fs::path& folder) {
    std::string name = folder.filename().string();
    if (name.empty()) name = folder.parent_path().filename().string();  // a path ending in "/"
    if (!text::is_valid_utf8(name)) return 0;
    auto halves = split(name, '_');
    if (halves.size() < 2) return 0;
    auto date = split(halves[0], '-');
    // A leading "-" of the year makes the first piece empty; it belongs to the year.
    bool negative_year = !date.empty() && date[0].empty() && halves[0].starts_with('-');
    if (negative_year) date.erase(date.begin());
    if (date.size() < 3) return 0;
    auto time = split(halves[1], '-');
    if (time.size() < 2) return 0;
    auto year = whole_number<int>(date[0]);
    auto month = whole_number<unsigned>(date[1]);
    auto day = whole_number<unsigned>(date[2]);
    auto hour = whole_number<unsigned>(time[0]);
    auto minute = whole_number<unsigned>(time[1]);
    auto second = time.size() > 2 ? whole_number<unsigned>(time[2]) : std::optional<unsigned>(0);
    if (!year || !month || !day || !hour || !minute || !second) return 0;
    if (*year < -32767 || *year > 32767 || *month > 12 || *day > 31) return 0;
    std::chrono::year_month_day ymd{std::chrono::year(negative_year ? -*year : *year), std::chrono::month(*month),
                                    std::chrono::day(*day)};
    if (!ymd.ok() || *hour >= 24 || *minute >= 60 || *second >= 60) return 0;
    auto seconds = std::chrono::sys_days(ymd).time_since_epoch() / std::chrono::seconds(1) +
                   static_cast<long long>(*hour) * 3600 + *minute * 60 + *second;
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace kv::processing
