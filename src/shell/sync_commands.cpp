#include "shell/sync_commands.h"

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

bool has_audio(const json::Json& meeting) {
    auto it = meeting.find("artifacts");
    if (it == meeting.end() || !it->is_array()) return false;
    for (const auto& a : *it)
        if (a.is_object() && a.value("kind", "") == "audio") return true;
    return false;
}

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
// as it scans), the minutes recorded and the minutes the transcription hears (each track is heard apart), the engine
// that will transcribe them and the cloud model with its price per minute. Nothing is changed.
cmd::Result reprocess_all_estimate(cmd::Context& ctx, const cmd::Args&) {
    if (!ctx.state->meetings_db) return std::unexpected(kNoStore);
    json::Json scanned = KV_TRY(ctx.state->meetings_db->list_meetings(kReprocessScanLimit));
    std::uint64_t meetings = 0, recorded = 0, heard = 0;
    for (const auto& m : scanned) {
        if (!has_audio(m)) continue;
        ++meetings;
        const std::int64_t start = m.value("started_at", std::int64_t{0});
        const auto end_at = m.find("finished_at");
        const std::int64_t end = end_at != m.end() && end_at->is_number_integer() ? end_at->get<std::int64_t>() : start;
        const std::uint64_t secs = end > start ? static_cast<std::uint64_t>(end - start) : 0;
        std::uint64_t tracks = 1;
        if (auto dir = m.find("directory"); dir != m.end() && dir->is_string())
            if (auto record = recorder::read_meeting(dir->get<std::string>()); record && !record->tracks.empty())
                tracks = record->tracks.size();
        recorded += secs;
        heard += secs * tracks;
    }
    const std::string model = model_for_role("встреча.облако");
    const std::optional<double> price = role_price("встреча.облако", model);
    json::Json out = json::Json::object();
    out["meetings"] = meetings;
    out["recorded_minutes"] = (recorded + 59) / 60;
    out["heard_minutes"] = (heard + 59) / 60;
    out["engine"] = transcription_engine(*ctx.runtime);
    out["model"] = model;
    out["per_minute"] = price ? json::Json(*price) : json::Json(nullptr);
    out["usd"] = price ? json::Json(static_cast<double>(heard) / 60.0 * *price) : json::Json(nullptr);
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
