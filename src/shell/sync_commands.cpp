#include "shell/sync_commands.h"

#include <cmath>

#include "processing/cloud_transcriber.h"
#include "processing/transcribe_stage.h"
#include "recorder/meeting.h"
#include "settings/models.h"
#include "settings/secrets.h"
#include "shell/app_state.h"
#include "shell/readiness_commands.h"
#include "shell/settings_commands.h"

namespace kv {

namespace {

const std::string kNoStore = "хранилище встреч не открыто";

// The newest meetings; a listing failure gives an empty list, since the page replaces its list with it.
json::Json newest(MeetingStore& store) {
    auto list = store.list_meetings(kMeetingListLimit);
    return list ? std::move(*list) : json::Json::array();
}

cmd::Result recorder_status(cmd::Context& ctx, const cmd::Args&) { return ctx.state->recorder->status(); }

cmd::Result recorder_meetings(cmd::Context& ctx, const cmd::Args&) { return ctx.state->recorder->recent_meetings(); }

cmd::Result processed_meetings(cmd::Context& ctx, const cmd::Args&) {
    if (!ctx.state->meetings_db) return json::Json::array();
    return newest(*ctx.state->meetings_db);
}

cmd::Result retry_meeting(cmd::Context& ctx, const cmd::Args& args) {
    std::string id = KV_TRY(args.required<std::string>("id"));
    if (!ctx.state->meetings_db) return std::unexpected(kNoStore);
    KV_TRY(ctx.state->meetings_db->retry_meeting(id));
    return newest(*ctx.state->meetings_db);
}

cmd::Result reprocess_meeting(cmd::Context& ctx, const cmd::Args& args) {
    std::string id = KV_TRY(args.required<std::string>("id"));
    if (!ctx.state->meetings_db) return std::unexpected(kNoStore);
    KV_TRY_VOID(ctx.state->meetings_db->reprocess_meeting(id));
    return newest(*ctx.state->meetings_db);
}

// The meeting's mixed recording, when it has one: the meetings «Разобрать заново все» resets.
std::optional<fs::path> mixed_audio(const json::Json& meeting) {
    auto it = meeting.find("artifacts");
    if (it == meeting.end() || !it->is_array()) return std::nullopt;
    for (const auto& a : *it)
        if (a.is_object() && a.value("kind", "") == "audio") {
            auto path = a.find("path");
            return path != a.end() && path->is_string() ? fs::path(path->get<std::string>()) : fs::path();
        }
    return std::nullopt;
}

bool has_audio(const json::Json& meeting) { return mixed_audio(meeting).has_value(); }

cmd::Result reprocess_all_meetings(cmd::Context& ctx, const cmd::Args&) {
    if (!ctx.state->meetings_db) return std::unexpected(kNoStore);
    MeetingStore& store = *ctx.state->meetings_db;
    json::Json scanned = KV_TRY(store.list_meetings(kReprocessScanLimit));
    for (const auto& meeting : scanned) {
        if (!has_audio(meeting) || !meeting.contains("id") || !meeting["id"].is_string()) continue;
        // one meeting that cannot be reset must not stop the others
        (void)store.reprocess_meeting(meeting["id"].get<std::string>());
    }
    return newest(store);
}

// What «Разобрать заново все» would buy, asked before it: the meetings it resets (those with a recording, as many
// as it scans), the minutes recorded and the minutes the transcription will send (what the transcribe stage sends:
// each track apart while their copies are there, else only the mix; a recording cut off by a crash counts all its
// sound), the engine that will transcribe them and the cloud model with the price a minute is booked at. Nothing
// is changed.
cmd::Result reprocess_all_estimate(cmd::Context& ctx, const cmd::Args&) {
    if (!ctx.state->meetings_db) return std::unexpected(kNoStore);
    json::Json scanned = KV_TRY(ctx.state->meetings_db->list_meetings(kReprocessScanLimit));
    std::uint64_t meetings = 0, unmeasured = 0;
    double recorded = 0, heard = 0;
    for (const auto& m : scanned) {
        const std::optional<fs::path> mix = mixed_audio(m);
        if (!mix) continue;
        ++meetings;
        auto dir = m.find("directory");
        const fs::path folder = dir != m.end() && dir->is_string() ? fs::path(dir->get<std::string>()) : fs::path();
        const processing::SoundToSend sound = processing::sound_to_transcribe(folder, *mix);
        recorded += sound.recorded;
        heard += sound.heard;
        if (!sound.measured) ++unmeasured;
    }
    const std::string model = model_for_role("встреча.облако");
    const processing::CloudMinutePrice price = processing::cloud_minute_price(model);
    auto minutes = [](double seconds) { return static_cast<std::uint64_t>(std::ceil(seconds / 60.0 - 1e-9)); };
    json::Json out = json::Json::object();
    out["meetings"] = meetings;
    out["recorded_minutes"] = minutes(recorded);
    out["heard_minutes"] = minutes(heard);
    out["unmeasured"] = unmeasured;
    out["engine"] = transcription_engine(*ctx.runtime);
    out["model"] = model;
    out["priced_by"] = price.priced_by;
    out["per_minute"] = price.usd;
    out["usd"] = heard / 60.0 * price.usd;
    return out;
}

cmd::Result meetings_folder(cmd::Context& ctx, const cmd::Args&) { return folder_info(ctx.state->recorder->folder()); }

cmd::Result record_now(cmd::Context& ctx, const cmd::Args&) {
    ctx.state->recorder->record_now();
    return ctx.state->recorder->status();
}

cmd::Result stop_recording(cmd::Context& ctx, const cmd::Args&) {
    (void)ctx.state->recorder->stop_recording();
    return ctx.state->recorder->status();
}

cmd::Result secrets_status(cmd::Context&, const cmd::Args&) { return secrets_status_json(); }

cmd::Result import_env(cmd::Context&, const cmd::Args& args) {
    std::string path = KV_TRY(args.required<std::string>("path"));
    return import_env_json(path);
}

}  // namespace

cmd::Table sync_commands() {
    return {
        {"recorder_status", cmd::Runs::main, recorder_status},
        {"recorder_meetings", cmd::Runs::main, recorder_meetings},
        {"processed_meetings", cmd::Runs::main, processed_meetings},
        {"retry_meeting", cmd::Runs::main, retry_meeting},
        {"reprocess_meeting", cmd::Runs::main, reprocess_meeting},
        {"reprocess_all_meetings", cmd::Runs::main, reprocess_all_meetings},
        // A task: the key of the cloud is read from the credential store.
        {"reprocess_all_estimate", cmd::Runs::task, reprocess_all_estimate},
        {"meetings_folder", cmd::Runs::main, meetings_folder},
        {"record_now", cmd::Runs::main, record_now},
        {"stop_recording", cmd::Runs::main, stop_recording},
        // Tasks: a keyring that owns its bus name and never answers must not hold the main thread.
        {"secrets_status", cmd::Runs::task, secrets_status},
        {"import_env", cmd::Runs::task, import_env},
    };
}

}  // namespace kv
