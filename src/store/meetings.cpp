#include "store/meetings.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "store/migrations.h"
#include "store/statement.h"

namespace kv::store {

namespace {

constexpr std::array<std::string_view, 3> kStageNames = {"encode", "transcribe", "summarize"};
constexpr std::array<std::string_view, 4> kStageStateNames = {"pending", "running", "done", "failed"};
constexpr std::array<std::string_view, 3> kArtifactNames = {"audio", "transcript", "summary"};

template <class E, std::size_t N>
std::optional<E> parse_name(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

StoreResult<std::int64_t> to_signed(std::uint64_t v, std::string_view what) {
    if (v > static_cast<std::uint64_t>(INT64_MAX))
        return std::unexpected(StoreError::sqlite(fmt::format("{} вне диапазона: {}", what, v)));
    return static_cast<std::int64_t>(v);
}

}  // namespace

std::string_view stage_name(Stage stage) { return kStageNames[static_cast<std::size_t>(stage)]; }
std::string_view stage_state_name(StageState state) { return kStageStateNames[static_cast<std::size_t>(state)]; }
std::string_view artifact_kind_name(ArtifactKind kind) { return kArtifactNames[static_cast<std::size_t>(kind)]; }
std::optional<Stage> parse_stage(std::string_view text) { return parse_name<Stage>(kStageNames, text); }
std::optional<ArtifactKind> parse_artifact_kind(std::string_view text) {
    return parse_name<ArtifactKind>(kArtifactNames, text);
}
StageState parse_stage_state(std::string_view text) {
    return parse_name<StageState>(kStageStateNames, text).value_or(StageState::pending);
}

json::Json ProcessedMeeting::to_json() const {
    auto opt = [](const auto& v) { return v ? json::Json(*v) : json::Json(nullptr); };
    json::Json files = json::Json::array();
    for (const Artifact& a : artifacts) files.push_back(json::Json{{"kind", artifact_kind_name(a.kind)}, {"path", a.path}});
    json::Json rows = json::Json::array();
    for (const StageInfo& s : stages)
        rows.push_back(json::Json{{"stage", stage_name(s.stage)},
                                  {"state", stage_state_name(s.state)},
                                  {"attempts", s.attempts},
                                  {"error", opt(s.error)}});
    return json::Json{{"id", id},           {"started_at", started_at}, {"finished_at", opt(finished_at)},
                      {"state", state},     {"directory", directory},   {"note", opt(note)},
                      {"title", opt(title)}, {"artifacts", files},       {"stages", rows}};
}

json::Json to_json(const std::vector<ProcessedMeeting>& meetings) {
    json::Json list = json::Json::array();
    for (const ProcessedMeeting& m : meetings) list.push_back(m.to_json());
    return list;
}

MeetingStore::~MeetingStore() { sqlite3_close_v2(db_); }

StoreResult<void> MeetingStore::migrate() {
    std::lock_guard g(lock_);
    return run_migrations(db_, path_);
}

StoreResult<std::shared_ptr<MeetingStore>> open_meetings_db(const fs::path& path) {
    // Absolute, so a folder setting can never be taken for a URI with parameters.
    std::error_code ec;
    fs::path file = fs::absolute(path, ec);
    if (ec) return std::unexpected(StoreError::file(IoError::from_errno(ec.value())));
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path(), ec);
        if (ec) return std::unexpected(StoreError::file(IoError::from_errno(ec.value())));
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        StoreError e = db ? StoreError::sqlite(db) : StoreError::sqlite("out of memory");
        sqlite3_close_v2(db);
        return std::unexpected(e);
    }
    // From here the store owns the connection and closes it on every failure.
    std::shared_ptr<MeetingStore> store(new MeetingStore(std::move(file), db));
    if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return std::unexpected(StoreError::sqlite(db));
    // A newer program's database stays exactly as it is: switching its journal mode would rewrite its header.
    KV_TRY_VOID(refuse_newer_schema(db));
    KV_TRY_VOID(exec(db, "PRAGMA journal_mode = WAL"));
    KV_TRY_VOID(exec(db, "PRAGMA foreign_keys = ON"));
    KV_TRY_VOID(store->migrate());
    return store;
}

StoreResult<void> MeetingStore::upsert_meeting(const recorder::Meeting& meeting, const std::string& directory) {
    std::string trigger = meeting.trigger.to_store_text();
    std::int64_t started = KV_TRY(to_signed(meeting.started_at, "started_at"));
    std::optional<std::int64_t> finished;
    if (meeting.finished_at) finished = KV_TRY(to_signed(*meeting.finished_at, "finished_at"));
    {
        std::lock_guard g(lock_);
        Statement s = KV_TRY(Statement::prepare(db_, R"(
            INSERT INTO meetings (id, started_at, finished_at, trigger, state, directory, sample_rate, note)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
            ON CONFLICT (id) DO UPDATE SET finished_at = excluded.finished_at, state = excluded.state,
                                           note = excluded.note)"));
        KV_TRY_VOID(s.bind(1, meeting.id));
        KV_TRY_VOID(s.bind(2, started));
        KV_TRY_VOID(s.bind_optional(3, finished));
        KV_TRY_VOID(s.bind(4, trigger));
        KV_TRY_VOID(s.bind(5, recorder::state_name(meeting.state)));
        KV_TRY_VOID(s.bind(6, directory));
        KV_TRY_VOID(s.bind(7, static_cast<std::int64_t>(meeting.sample_rate)));
        KV_TRY_VOID(s.bind_optional(8, meeting.note));
        KV_TRY_VOID(s.run());
    }
    // Audio still being written gets no stages, so the worker never touches it.
    if (meeting.state == recorder::MeetingState::recording) return {};
    for (Stage stage : kStages) {
        std::lock_guard g(lock_);
        Statement s = KV_TRY(Statement::prepare(db_, R"(
            INSERT OR IGNORE INTO processing (meeting_id, stage, state, updated_at) VALUES (?1, ?2, ?3, ?4))"));
        KV_TRY_VOID(s.bind(1, meeting.id));
        KV_TRY_VOID(s.bind(2, stage_name(stage)));
        KV_TRY_VOID(s.bind(3, stage_state_name(StageState::pending)));
        KV_TRY_VOID(s.bind(4, unix_now()));
        KV_TRY_VOID(s.run());
    }
    return {};
}

StoreResult<std::optional<Job>> MeetingStore::next_job(std::uint32_t max_attempts, const std::vector<Job>& deferred) {
    std::vector<std::pair<std::string, std::string>> candidates;
    {
        std::lock_guard g(lock_);
        Statement s = KV_TRY(Statement::prepare(db_, R"(
            SELECT p.meeting_id, p.stage FROM processing p JOIN meetings m ON m.id = p.meeting_id
            WHERE p.state IN ('pending', 'failed') AND p.attempts < ?1
            ORDER BY m.started_at ASC)"));
        KV_TRY_VOID(s.bind(1, static_cast<std::int64_t>(max_attempts)));
        while (KV_TRY(s.step())) candidates.emplace_back(s.text(0), s.text(1));
    }
    // Passes only when the earlier stage's row is there and done; a failed read just makes the pair wait.
    auto earlier_done = [this](const std::string& id, Stage earlier) {
        std::lock_guard g(lock_);
        auto s = Statement::prepare(db_, "SELECT state FROM processing WHERE meeting_id = ?1 AND stage = ?2");
        if (!s || !s->bind(1, id) || !s->bind(2, stage_name(earlier))) return false;
        auto row = s->step();
        return row && *row && s->text(0) == stage_state_name(StageState::done);
    };
    for (auto& [id, stage_text] : candidates) {
        std::optional<Stage> stage = parse_stage(stage_text);
        if (!stage) continue;
        Job job{id, *stage};
        if (std::find(deferred.begin(), deferred.end(), job) != deferred.end()) continue;
        bool ready = true;
        for (Stage earlier : kStages) {
            if (earlier == *stage) break;
            if (!earlier_done(id, earlier)) {
                ready = false;
                break;
            }
        }
        if (ready) return std::optional<Job>(std::move(job));
    }
    return std::optional<Job>();
}

namespace {

// One statement over one stage row: ?1 the meeting, ?2 the stage, ?3 now, ?4 a text where the statement has one.
StoreResult<void> update_stage(sqlite3* db, const char* sql, const std::string& id, Stage stage,
                               const std::string* text = nullptr) {
    Statement s = KV_TRY(Statement::prepare(db, sql));
    KV_TRY_VOID(s.bind(1, id));
    KV_TRY_VOID(s.bind(2, stage_name(stage)));
    KV_TRY_VOID(s.bind(3, unix_now()));
    if (text) KV_TRY_VOID(s.bind(4, *text));
    return s.run();
}

}  // namespace

StoreResult<void> MeetingStore::mark_stage_running(const std::string& meeting_id, Stage stage) {
    std::lock_guard g(lock_);
    return update_stage(db_, R"(UPDATE processing SET state = 'running', attempts = attempts + 1, updated_at = ?3
                                WHERE meeting_id = ?1 AND stage = ?2)",
                        meeting_id, stage);
}

StoreResult<void> MeetingStore::mark_stage_done(const std::string& meeting_id, Stage stage) {
    std::lock_guard g(lock_);
    return update_stage(db_, R"(UPDATE processing SET state = 'done', error = NULL, updated_at = ?3
                                WHERE meeting_id = ?1 AND stage = ?2)",
                        meeting_id, stage);
}

StoreResult<void> MeetingStore::mark_stage_failed(const std::string& meeting_id, Stage stage, const std::string& error) {
    std::lock_guard g(lock_);
    return update_stage(db_, R"(UPDATE processing SET state = 'failed', error = ?4, updated_at = ?3
                                WHERE meeting_id = ?1 AND stage = ?2)",
                        meeting_id, stage, &error);
}

StoreResult<void> MeetingStore::defer_stage(const std::string& meeting_id, Stage stage, const std::string& note) {
    std::lock_guard g(lock_);
    return update_stage(db_, R"(UPDATE processing
                                SET state = 'pending', attempts = CASE WHEN attempts > 0 THEN attempts - 1 ELSE 0 END,
                                    error = ?4, updated_at = ?3
                                WHERE meeting_id = ?1 AND stage = ?2)",
                        meeting_id, stage, &note);
}

StoreResult<void> MeetingStore::save_artifact(const std::string& meeting_id, ArtifactKind kind, const std::string& path) {
    std::lock_guard g(lock_);
    Statement s = KV_TRY(Statement::prepare(db_, R"(
        INSERT INTO artifacts (meeting_id, kind, path, created_at) VALUES (?1, ?2, ?3, ?4)
        ON CONFLICT (meeting_id, kind) DO UPDATE SET path = excluded.path)"));
    KV_TRY_VOID(s.bind(1, meeting_id));
    KV_TRY_VOID(s.bind(2, artifact_kind_name(kind)));
    KV_TRY_VOID(s.bind(3, path));
    KV_TRY_VOID(s.bind(4, unix_now()));
    return s.run();
}

StoreResult<void> MeetingStore::set_title(const std::string& meeting_id, const std::string& title) {
    std::lock_guard g(lock_);
    Statement s = KV_TRY(Statement::prepare(db_, "UPDATE meetings SET title = ?2 WHERE id = ?1"));
    KV_TRY_VOID(s.bind(1, meeting_id));
    KV_TRY_VOID(s.bind(2, title));
    return s.run();
}

StoreResult<std::uint64_t> MeetingStore::requeue_running() {
    std::lock_guard g(lock_);
    Statement s = KV_TRY(
        Statement::prepare(db_, "UPDATE processing SET state = 'pending', updated_at = ?1 WHERE state = 'running'"));
    KV_TRY_VOID(s.bind(1, unix_now()));
    KV_TRY_VOID(s.run());
    return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

StoreResult<std::uint64_t> MeetingStore::retry_meeting(const std::string& meeting_id) {
    std::lock_guard g(lock_);
    Statement s = KV_TRY(Statement::prepare(db_, R"(
        UPDATE processing SET state = 'pending', attempts = 0, error = NULL, updated_at = ?2
        WHERE meeting_id = ?1 AND state <> 'done')"));
    KV_TRY_VOID(s.bind(1, meeting_id));
    KV_TRY_VOID(s.bind(2, unix_now()));
    KV_TRY_VOID(s.run());
    return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

StoreResult<void> MeetingStore::reprocess_meeting(const std::string& meeting_id) {
    std::lock_guard g(lock_);
    Statement s = KV_TRY(Statement::prepare(db_, R"(
        UPDATE processing SET state = 'pending', attempts = 0, error = NULL, updated_at = ?2
        WHERE meeting_id = ?1 AND stage IN ('transcribe', 'summarize'))"));
    KV_TRY_VOID(s.bind(1, meeting_id));
    KV_TRY_VOID(s.bind(2, unix_now()));
    return s.run();
}

StoreResult<std::vector<ProcessedMeeting>> MeetingStore::list_meetings(std::uint32_t limit) {
    std::vector<ProcessedMeeting> list;
    {
        std::lock_guard g(lock_);
        Statement s = KV_TRY(Statement::prepare(db_, R"(
            SELECT id, started_at, finished_at, state, directory, note, title FROM meetings
            ORDER BY started_at DESC LIMIT ?1)"));
        KV_TRY_VOID(s.bind(1, static_cast<std::int64_t>(limit)));
        while (KV_TRY(s.step()))
            list.push_back(ProcessedMeeting{s.text(0), s.integer(1), s.optional_integer(2), s.text(3), s.text(4),
                                            s.optional_text(5), s.optional_text(6), {}, {}});
    }
    for (ProcessedMeeting& m : list) {
        {
            std::lock_guard g(lock_);
            Statement s = KV_TRY(Statement::prepare(db_, "SELECT kind, path FROM artifacts WHERE meeting_id = ?1"));
            KV_TRY_VOID(s.bind(1, m.id));
            while (KV_TRY(s.step()))
                if (auto kind = parse_artifact_kind(s.text(0))) m.artifacts.push_back(Artifact{*kind, s.text(1)});
        }
        std::lock_guard g(lock_);
        Statement s =
            KV_TRY(Statement::prepare(db_, "SELECT stage, state, attempts, error FROM processing WHERE meeting_id = ?1"));
        KV_TRY_VOID(s.bind(1, m.id));
        while (KV_TRY(s.step())) {
            std::optional<Stage> stage = parse_stage(s.text(0));
            if (!stage) continue;
            if (!s.is_integer(2) || s.integer(2) < 0 || s.integer(2) > UINT32_MAX)
                return std::unexpected(StoreError::sqlite(fmt::format("attempts вне диапазона у встречи {}", m.id)));
            m.stages.push_back(StageInfo{*stage, parse_stage_state(s.text(1)), static_cast<std::uint32_t>(s.integer(2)),
                                         s.optional_text(3)});
        }
        // The interface shows them as received: in processing order, whatever order the index gave.
        std::ranges::stable_sort(m.artifacts, {}, &Artifact::kind);
        std::ranges::stable_sort(m.stages, {}, &StageInfo::stage);
    }
    return list;
}

}  // namespace kv::store
