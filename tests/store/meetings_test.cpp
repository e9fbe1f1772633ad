#include "store/meetings.h"

#include <gtest/gtest.h>

#include "raw_db.h"
#include "testing/testing.h"

using namespace kv::store;
using kv::recorder::Meeting;
using kv::recorder::MeetingState;
using kv::recorder::Trigger;
using kv::testing::RawDb;
using kv::testing::TempDir;

namespace {

Meeting meeting(const std::string& id, std::uint64_t started, MeetingState state = MeetingState::finished) {
    Meeting m;
    m.id = id;
    m.started_at = started;
    if (state != MeetingState::recording) m.finished_at = started + 60;
    m.trigger = Trigger::meeting_app("zoom");
    m.state = state;
    m.sample_rate = 48000;
    return m;
}

struct Db {
    TempDir dir;
    std::shared_ptr<MeetingStore> store = open_meetings_db(dir / "meetings.sqlite").value();
    RawDb raw{dir / "meetings.sqlite"};

    void add(const std::string& id, std::uint64_t started) {
        ASSERT_TRUE(store->upsert_meeting(meeting(id, started), "/m/" + id));
    }
    std::string stages(std::string id) {
        for (std::size_t at = id.find('\''); at != std::string::npos; at = id.find('\'', at + 2)) id.insert(at, "'");
        return raw.rows(fmt::format(
            "SELECT stage, state, attempts, coalesce(error, '-') FROM processing WHERE meeting_id = '{}' ORDER BY rowid", id));
    }
    std::optional<Job> next(std::vector<Job> deferred = {}) {
        auto job = store->next_job(3, deferred);
        EXPECT_TRUE(job) << job.error().message();
        return job ? *job : std::nullopt;
    }
};

}  // namespace

TEST(MeetingStore, UpsertGivesStagesOnceTheRecordingEndsAndKeepsThemOnEveryImport) {
    Db db;
    const std::string id = "1700000000'; DROP TABLE meetings; --";  // a value, never statement text
    Meeting m = meeting(id, 1700000000, MeetingState::recording);
    ASSERT_TRUE(db.store->upsert_meeting(m, "/m/a"));
    EXPECT_EQ(db.raw.rows("SELECT id, finished_at, trigger, state FROM meetings"),
              id + "|NULL|{\"meeting-app\":{\"app\":\"zoom\"}}|recording");
    EXPECT_EQ(db.stages(id), "");

    m.state = MeetingState::finished;
    m.finished_at = 1700000600;
    ASSERT_TRUE(db.store->upsert_meeting(m, "/m/a"));
    EXPECT_EQ(db.stages(id), "encode|pending|0|-;transcribe|pending|0|-;summarize|pending|0|-");

    ASSERT_TRUE(db.store->mark_stage_running(id, Stage::encode));
    ASSERT_TRUE(db.store->mark_stage_failed(id, Stage::encode, "нет ffmpeg"));
    ASSERT_TRUE(db.store->set_title(id, "Планёрка"));
    // Imported again with another folder, rate, trigger and start: only the end, state and note follow.
    Meeting again = m;
    again.started_at = 5;
    again.finished_at = 1700000700;
    again.state = MeetingState::interrupted;
    again.note = "оборвалась";
    again.trigger = Trigger::manual();
    again.sample_rate = 16000;
    ASSERT_TRUE(db.store->upsert_meeting(again, "/elsewhere"));
    EXPECT_EQ(db.raw.rows("SELECT * FROM meetings"),
              id + "|1700000000|1700000700|{\"meeting-app\":{\"app\":\"zoom\"}}|interrupted|/m/a|48000|оборвалась|Планёрка");
    EXPECT_EQ(db.stages(id), "encode|failed|1|нет ffmpeg;transcribe|pending|0|-;summarize|pending|0|-");
}

TEST(MeetingStore, NextJobRunsTheOldestMeetingsFirstStageThatIsNotDone) {
    Db db;
    db.add("200", 200);
    db.add("100", 100);
    EXPECT_EQ(db.next(), (Job{"100", Stage::encode}));
    // Deferred: the other meeting goes on.
    EXPECT_EQ(db.next({{"100", Stage::encode}}), (Job{"200", Stage::encode}));
    // Running is never handed out; once done, the next stage is.
    ASSERT_TRUE(db.store->mark_stage_running("100", Stage::encode));
    EXPECT_EQ(db.next(), (Job{"200", Stage::encode}));
    ASSERT_TRUE(db.store->mark_stage_done("100", Stage::encode));
    EXPECT_EQ(db.next(), (Job{"100", Stage::transcribe}));

    // Three failed attempts hold the meeting, later stages included, until it is retried.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(db.store->mark_stage_running("100", Stage::transcribe));
        ASSERT_TRUE(db.store->mark_stage_failed("100", Stage::transcribe, "сбой"));
    }
    ASSERT_TRUE(db.store->mark_stage_done("200", Stage::encode));
    ASSERT_TRUE(db.store->mark_stage_done("200", Stage::transcribe));
    ASSERT_TRUE(db.store->mark_stage_done("200", Stage::summarize));
    EXPECT_EQ(db.next(), std::nullopt);
    EXPECT_EQ(db.store->retry_meeting("100"), 2u);  // transcribe and summarize
    EXPECT_EQ(db.next(), (Job{"100", Stage::transcribe}));
}

TEST(MeetingStore, NextJobPassesOverRowsItCannotPlace) {
    Db db;
    ASSERT_TRUE(db.raw.exec(R"(
        INSERT INTO meetings (id, started_at, trigger, state, directory, sample_rate)
            VALUES ('a', 1, '"manual"', 'finished', '/a', 48000), ('b', 2, '"manual"', 'finished', '/b', 48000);
        INSERT INTO processing (meeting_id, stage, state, updated_at) VALUES
            ('a', 'transcribe', 'pending', 0),   -- its encode row is missing
            ('a', 'mix', 'pending', 0),          -- no such stage
            ('b', 'encode', 'done', 0), ('b', 'transcribe', 'done', 0), ('b', 'summarize', 'failed', 0);)"));
    EXPECT_EQ(db.next(), (Job{"b", Stage::summarize}));
    ASSERT_TRUE(db.raw.exec("UPDATE processing SET attempts = 3 WHERE meeting_id = 'b'"));
    EXPECT_EQ(db.next(), std::nullopt);
}

TEST(MeetingStore, StageUpdatesAndResets) {
    Db db;
    db.add("1", 1);
    // Deferral gives the attempt back, never below 0, and keeps its note.
    ASSERT_TRUE(db.store->mark_stage_running("1", Stage::encode));
    ASSERT_TRUE(db.store->defer_stage("1", Stage::encode, "ждём мак"));
    ASSERT_TRUE(db.store->defer_stage("1", Stage::encode, "ждём мак"));
    EXPECT_EQ(db.stages("1"), "encode|pending|0|ждём мак;transcribe|pending|0|-;summarize|pending|0|-");

    for (Stage s : kStages) {
        ASSERT_TRUE(db.store->mark_stage_running("1", s));
        ASSERT_TRUE(db.store->mark_stage_done("1", s));
    }
    EXPECT_EQ(db.store->retry_meeting("1"), 0u);  // all done: nothing to retry
    EXPECT_EQ(db.stages("1"), "encode|done|1|-;transcribe|done|1|-;summarize|done|1|-");

    ASSERT_TRUE(db.store->reprocess_meeting("1"));  // the recording is not mixed again
    EXPECT_EQ(db.stages("1"), "encode|done|1|-;transcribe|pending|0|-;summarize|pending|0|-");

    ASSERT_TRUE(db.store->mark_stage_running("1", Stage::transcribe));
    ASSERT_TRUE(db.store->mark_stage_running("1", Stage::summarize));
    EXPECT_EQ(db.store->requeue_running(), 2u);
    EXPECT_EQ(db.stages("1"), "encode|done|1|-;transcribe|pending|1|-;summarize|pending|1|-");

    // An update of a row that does not exist changes nothing and succeeds.
    EXPECT_TRUE(db.store->mark_stage_done("none", Stage::encode));
    EXPECT_EQ(db.store->retry_meeting("none"), 0u);
}

TEST(MeetingStore, ArtifactsKeepTheirFirstSaveTime) {
    Db db;
    db.add("1", 1);
    ASSERT_TRUE(db.store->save_artifact("1", ArtifactKind::audio, "/m/1/meeting.mp3"));
    ASSERT_TRUE(db.raw.exec("UPDATE artifacts SET created_at = 5"));
    ASSERT_TRUE(db.store->save_artifact("1", ArtifactKind::audio, "/m/1/другой.mp3"));
    EXPECT_EQ(db.raw.rows("SELECT * FROM artifacts"), "1|audio|/m/1/другой.mp3|5");

    auto orphan = db.store->save_artifact("nobody", ArtifactKind::summary, "/x");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message(), "база: FOREIGN KEY constraint failed");
}

TEST(MeetingStore, DeletingAMeetingTakesItsRowsAlong) {
    Db db;
    db.add("1", 1);
    db.add("2", 2);
    ASSERT_TRUE(db.store->save_artifact("1", ArtifactKind::audio, "/a"));
    ASSERT_TRUE(db.store->save_artifact("2", ArtifactKind::audio, "/b"));
    ASSERT_TRUE(db.raw.exec("PRAGMA foreign_keys = ON; DELETE FROM meetings WHERE id = '1'"));
    EXPECT_EQ(db.raw.rows("SELECT meeting_id, count(*) FROM processing GROUP BY meeting_id"), "2|3");
    EXPECT_EQ(db.raw.rows("SELECT meeting_id FROM artifacts"), "2");
}

TEST(MeetingStore, ListIsNewestFirstWithEveryKey) {
    Db db;
    auto empty = db.store->list_meetings(50);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    ASSERT_TRUE(db.store->upsert_meeting(meeting("10", 10, MeetingState::recording), "/m/10"));
    db.add("20", 20);
    ASSERT_TRUE(db.store->save_artifact("20", ArtifactKind::audio, "/m/20/meeting.mp3"));
    ASSERT_TRUE(db.store->mark_stage_failed("20", Stage::encode, "нет \"ffmpeg\""));
    ASSERT_TRUE(db.store->set_title("20", "Итоги"));
    // Texts a newer build may have left: an unknown state reads as pending, unknown kinds and stages are left out.
    ASSERT_TRUE(db.raw.exec(R"(UPDATE processing SET state = 'paused' WHERE meeting_id = '20' AND stage = 'summarize';
        INSERT INTO artifacts VALUES ('20', 'video', '/v', 0);
        INSERT INTO processing (meeting_id, stage, state, updated_at) VALUES ('20', 'upload', 'done', 0);)"));

    auto list = db.store->list_meetings(50);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(kv::json::to_compact(to_json(*list)).value(),
              R"([{"id":"20","started_at":20,"finished_at":80,"state":"finished","directory":"/m/20","note":null,)"
              R"("title":"Итоги","artifacts":[{"kind":"audio","path":"/m/20/meeting.mp3"}],"stages":[)"
              R"({"stage":"encode","state":"failed","attempts":0,"error":"нет \"ffmpeg\""},)"
              R"({"stage":"transcribe","state":"pending","attempts":0,"error":null},)"
              R"({"stage":"summarize","state":"pending","attempts":0,"error":null}]},)"
              R"({"id":"10","started_at":10,"finished_at":null,"state":"recording","directory":"/m/10","note":null,)"
              R"("title":null,"artifacts":[],"stages":[]}])");

    auto one = db.store->list_meetings(1);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().id, "20");
    auto none = db.store->list_meetings(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Attempts outside 0…4294967295 fail the whole list.
    for (const char* bad : {"-1", "4294967296", "'three'"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(db.raw.exec(std::string("UPDATE processing SET attempts = ") + bad + " WHERE stage = 'encode'"));
        EXPECT_FALSE(db.store->list_meetings(50));
    }
    ASSERT_TRUE(db.raw.exec("UPDATE processing SET attempts = 4294967295 WHERE stage = 'encode'"));
    auto top = db.store->list_meetings(50);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->front().stages.front().attempts, 4294967295u);
}
