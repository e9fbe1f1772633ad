#pragma once
// The meetings database: one row per recording, its output files and its three processing stages. It is the
// processing worker's job queue and the source of the interface's processed-meetings list.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "recorder/meeting.h"
#include "store/error.h"

namespace kv::store {

namespace fs = std::filesystem;

enum class Stage { encode, transcribe, summarize };  // the order in which a meeting is processed
enum class StageState { pending, running, done, failed };
enum class ArtifactKind { audio, transcript, summary };

std::string_view stage_name(Stage stage);
std::string_view stage_state_name(StageState state);
std::string_view artifact_kind_name(ArtifactKind kind);
std::optional<Stage> parse_stage(std::string_view text);
std::optional<ArtifactKind> parse_artifact_kind(std::string_view text);
// "done", "failed" and "running" are themselves; any other text reads as pending.
StageState parse_stage_state(std::string_view text);

inline constexpr Stage kStages[] = {Stage::encode, Stage::transcribe, Stage::summarize};

// One stage of one meeting: what the worker runs next, and what it is told to skip.
struct Job {
    std::string meeting_id;
    Stage stage = Stage::encode;
    bool operator==(const Job&) const = default;
};

struct Artifact {
    ArtifactKind kind = ArtifactKind::audio;
    std::string path;
    bool operator==(const Artifact&) const = default;
};

struct StageInfo {
    Stage stage = Stage::encode;
    StageState state = StageState::pending;
    std::uint32_t attempts = 0;
    std::optional<std::string> error;
    bool operator==(const StageInfo&) const = default;
};

struct ProcessedMeeting {
    std::string id;
    std::int64_t started_at = 0;
    std::optional<std::int64_t> finished_at;
    std::string state;  // as stored: "recording", "finished" or "interrupted"
    std::string directory;
    std::optional<std::string> note;
    std::optional<std::string> title;
    std::vector<Artifact> artifacts;
    std::vector<StageInfo> stages;

    // Every key present, absent values as null.
    json::Json to_json() const;
    bool operator==(const ProcessedMeeting&) const = default;
};

json::Json to_json(const std::vector<ProcessedMeeting>& meetings);

// One connection for the process behind one lock, taken per statement: no operation runs in a transaction, so
// another thread's statement may land between the steps of upsert_meeting, next_job and list_meetings.
class MeetingStore {
public:
    ~MeetingStore();
    MeetingStore(const MeetingStore&) = delete;
    MeetingStore& operator=(const MeetingStore&) = delete;

    const fs::path& path() const { return path_; }
    StoreResult<void> migrate();

    // Imports a meeting folder's record. A second import replaces only the end, state and note; a meeting still
    // recording gets no stages, any other gets its three missing stages as pending.
    StoreResult<void> upsert_meeting(const recorder::Meeting& meeting, const std::string& directory);
    // The oldest meeting's first stage that is not done, pending or failed below the attempts, and not deferred.
    StoreResult<std::optional<Job>> next_job(std::uint32_t max_attempts, const std::vector<Job>& deferred);
    StoreResult<void> mark_stage_running(const std::string& meeting_id, Stage stage);
    StoreResult<void> mark_stage_done(const std::string& meeting_id, Stage stage);
    StoreResult<void> mark_stage_failed(const std::string& meeting_id, Stage stage, const std::string& error);
    // Back to pending with the attempt given back and the note kept in the stage's error.
    StoreResult<void> defer_stage(const std::string& meeting_id, Stage stage, const std::string& note);
    StoreResult<void> save_artifact(const std::string& meeting_id, ArtifactKind kind, const std::string& path);
    StoreResult<void> set_title(const std::string& meeting_id, const std::string& title);
    // Stages left running by an earlier run become pending; the number of rows changed.
    StoreResult<std::uint64_t> requeue_running();
    // Every stage of the meeting that is not done starts over; the number of rows changed.
    StoreResult<std::uint64_t> retry_meeting(const std::string& meeting_id);
    // Transcribe and summarize start over whatever their state; encode is kept.
    StoreResult<void> reprocess_meeting(const std::string& meeting_id);
    // The newest meetings first, at most `limit`.
    StoreResult<std::vector<ProcessedMeeting>> list_meetings(std::uint32_t limit);

private:
    friend StoreResult<std::shared_ptr<MeetingStore>> open_meetings_db(const fs::path& path);
    MeetingStore(fs::path path, sqlite3* db) : path_(std::move(path)), db_(db) {}

    fs::path path_;
    std::mutex lock_;  // the connection lock: held around every statement
    sqlite3* db_ = nullptr;
};

// Opens (creating the folder and the file when missing) and migrates the database.
StoreResult<std::shared_ptr<MeetingStore>> open_meetings_db(const fs::path& path);

}  // namespace kv::store
