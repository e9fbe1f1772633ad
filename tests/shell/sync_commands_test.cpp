#include "shell/sync_commands.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "platform/fake/credentials_fake.h"
#include "recorder/meeting.h"
#include "settings/models.h"
#include "shell/app_state.h"
#include "shell/meeting_store.h"
#include "testing/testing.h"

using namespace kv;

namespace {

using fakes::FakeStore;

// The recorder records by hand and watches otherwise; a store of `meetings` meetings when one is given.
struct Fixture : fakes::CommandFixture {
    std::shared_ptr<fakes::FakeRecorder> recorder = std::make_shared<fakes::FakeRecorder>();
    std::shared_ptr<FakeStore> store;

    explicit Fixture(std::optional<int> meetings = std::nullopt) : CommandFixture(sync_commands()) {
        recorder->current = "/data/meetings/inbox";
        recorder->idle_state = "watching";
        recorder->records_by_hand = true;
        recorder->recent = json::Json::array({{{"id", "r1"}}});
        app.recorder = recorder;
        if (meetings) {
            store = std::make_shared<FakeStore>(std::make_shared<fakes::Log>(), *meetings);
            app.meetings_db = store;
        }
    }
};

std::vector<std::string> ids(const json::Json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["id"]);
    return out;
}

}  // namespace

TEST(SyncCommands, WithoutAMeetingsStoreListsAreEmptyAndChangesRefused) {
    Fixture f;
    EXPECT_EQ(*f.call("processed_meetings"), json::Json::array());
    for (const char* name : {"retry_meeting", "reprocess_meeting", "reprocess_all_meetings"}) {
        SCOPED_TRACE(name);
        auto r = f.call(name, {{"id", "any"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "хранилище встреч не открыто");
    }
    // the recorder commands do not need the store
    EXPECT_EQ((*f.call("recorder_status"))["state"], "watching");
}

TEST(SyncCommands, RetryAndReprocessChangeOneMeetingAndAnswerTheNewestFifty) {
    Fixture f(70);
    auto r = f.call("retry_meeting", {{"id", "m5"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(f.store->retried, std::vector<std::string>{"m5"});
    EXPECT_EQ(r->size(), 50u);
    EXPECT_EQ((*r)[0]["id"], "m0");
    auto p = f.call("reprocess_meeting", {{"id", "nope"}});
    ASSERT_TRUE(p);
    EXPECT_EQ(f.store->reprocessed, std::vector<std::string>{"nope"});
    EXPECT_EQ(f.store->listed, (std::vector<std::size_t>{50, 50}));
}

TEST(SyncCommands, StoreFailuresRejectChangesButNotListings) {
    Fixture f(3);
    f.store->fail_change = "база: диск полон";
    auto r = f.call("retry_meeting", {{"id", "m1"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "база: диск полон");
    f.store->fail_change.reset();
    f.store->fail_list = "база: занято";
    EXPECT_EQ(*f.call("processed_meetings"), json::Json::array());
    EXPECT_EQ(*f.call("retry_meeting", {{"id", "m1"}}), json::Json::array());
    auto all = f.call("reprocess_all_meetings");
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), "база: занято");
}

TEST(SyncCommands, ReprocessAllTouchesOnlyTheNewestTwoHundredWithAudio) {
    Fixture f(230);
    f.store->fail_one = "m3";  // one meeting that cannot be reset does not stop the rest
    auto r = f.call("reprocess_all_meetings");
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> expected;
    for (int i = 0; i < 200; i += 3)
        if (i != 3) expected.push_back(FakeStore::id(i));
    EXPECT_EQ(f.store->reprocessed, expected);
    EXPECT_EQ(f.store->listed, (std::vector<std::size_t>{200, 50}));
    EXPECT_EQ(ids(*r).size(), 50u);

    // the answer listing failing after the changes gives an empty list, not a rejection
    Fixture g(10);
    g.store->fail_list = "база: занято";
    g.store->fail_after_first_list = true;
    EXPECT_EQ(*g.call("reprocess_all_meetings"), json::Json::array());
}

TEST(SyncCommands, MeetingCommandsOnTheDatabase) {
    kv::testing::TempDir dir;
    auto db = store::open_meetings_db(dir / "meetings.sqlite").value();
    for (std::uint64_t at : {100, 200}) {
        recorder::Meeting m{std::to_string(at), at, at + 1, {}, recorder::MeetingState::finished, 48000, {}, {}};
        ASSERT_TRUE(db->upsert_meeting(m, "/m"));
        for (store::Stage s : store::kStages) {
            ASSERT_TRUE(db->mark_stage_running(m.id, s));
            ASSERT_TRUE(db->mark_stage_done(m.id, s));
        }
    }
    ASSERT_TRUE(db->save_artifact("200", store::ArtifactKind::audio, "/m/meeting.mp3"));
    ASSERT_TRUE(db->mark_stage_failed("100", store::Stage::summarize, "сбой"));
    Fixture f;
    f.app.meetings_db = make_meeting_store_view(db);
    auto states = [](const json::Json& list, std::size_t i) {
        std::string out;
        for (const auto& s : list[i]["stages"]) out += s["state"].get<std::string>() + ",";
        return out;
    };

    auto listed = f.call("processed_meetings");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"200", "100"}));
    auto retried = f.call("retry_meeting", {{"id", "100"}});
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(states(*retried, 1), "done,done,pending,");
    // Only the meeting with audio is reset, and its encode stays done.
    auto all = f.call("reprocess_all_meetings");
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(states(*all, 0), "done,pending,pending,");
    EXPECT_EQ(states(*all, 1), "done,done,pending,");
}

TEST(SyncCommands, RecordByHandOnceAndStopWhateverIsRunning) {
    Fixture f;
    auto first = f.call("record_now");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["state"], "recording");
    EXPECT_EQ((*first)["trigger"], "manual");
    EXPECT_EQ(*f.call("record_now"), *first);
    EXPECT_EQ(f.recorder->starts, 1);
    EXPECT_EQ((*f.call("stop_recording"))["state"], "watching");
    EXPECT_EQ((*f.call("stop_recording"))["state"], "watching");
    EXPECT_EQ(f.recorder->stops, 1);
    EXPECT_EQ(*f.call("recorder_meetings"), json::Json::array({{{"id", "r1"}}}));
}

TEST(SyncCommands, MeetingsFolderDescribesTheRecordersFolder) {
    kv::testing::TempDir dir;
    Fixture f;
    f.recorder->current = dir / "not" / "yet" / "inbox";
    auto r = f.call("meetings_folder");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["path"], (dir / "not" / "yet" / "inbox").string());
    EXPECT_EQ((*r)["free_gb"], (*r)["hours_left"]);
    // the free space is that of the nearest existing parent, which a temporary folder always has
    EXPECT_EQ(r->size(), 4u);
}

// What «Разобрать заново все» would buy is asked before it, and asking resets nothing: the meetings it would reset,
// the minutes the transcription will then send, the engine and the price a cloud minute is booked at.
TEST(SyncCommands, TheReprocessEstimateCountsWhatTheBulkActionWillSendAndChangesNothing) {
    Fixture f(12);  // m0, m3, m6 and m9 have a recording
    platform::fake::ScopedFakeCredentials keys;
    kv::testing::EnvGuard runtime{"KORVANE_RUNTIME", (f.dir / "runtime").string()};  // no whisper here
    fakes::FakeLink link;
    f.ctx.runtime = &link;
    using recorder::TrackKind;
    constexpr std::uint64_t kRate = 48000, kMinute = 60 * kRate;
    auto meeting = [&](int n, recorder::MeetingState state, std::uint64_t system, std::uint64_t mic,
                       std::vector<std::string> files) {
        const fs::path folder = f.dir / ("m" + std::to_string(n));
        fs::create_directories(folder);
        recorder::Meeting m{std::to_string(n), 1000000, std::nullopt, {}, state, kRate, {}, {}};
        if (state == recorder::MeetingState::finished) m.finished_at = 1000000 + 3600;  // the wall clock says nothing
        m.tracks = {{TrackKind::system, "system.f32le.raw", 2, "f32le", "", system},
                    {TrackKind::mic, "mic.f32le.raw", 1, "f32le", "", mic}};
        EXPECT_TRUE(recorder::write_meeting(folder, m));
        for (const std::string& name : files) kv::testing::spit(folder / name, "audio");
        f.store->meetings[n]["directory"] = folder.string();
        f.store->meetings[n]["artifacts"][0]["path"] = (folder / "meeting.mp3").string();
        if (m.finished_at) f.store->meetings[n]["finished_at"] = *m.finished_at;
    };
    // Processed on two tracks of 25 and 20 min: only the 25 min mix is left, and only it is sent.
    meeting(0, recorder::MeetingState::finished, 25 * kMinute, 20 * kMinute, {"meeting.mp3"});
    // Mixed, its track copies still there: each track is sent apart, 10 + 8 min.
    meeting(3, recorder::MeetingState::finished, 10 * kMinute, 8 * kMinute, {"meeting.mp3", "system.16k.wav", "mic.16k.wav"});
    // Cut off by a crash: no end time, its 5 min of sound counted from its files.
    meeting(6, recorder::MeetingState::interrupted, 5 * kMinute, 0, {"meeting.mp3"});
    // m9: no record and a mix no ffmpeg reads: its length is not made up.
    kv::testing::spit(f.dir / "m9.mp3", "not audio");
    f.store->meetings[9]["artifacts"][0]["path"] = (f.dir / "m9.mp3").string();

    struct Case {
        const char* what;
        bool key, paired;
        const char* engine;
    };
    const Case cases[] = {
        {"a key and nothing else: the cloud", true, false, "cloud"},
        {"a paired Mac first", true, true, "mac"},
        {"no key, no Mac", false, false, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keys->put("OPENAI_API_KEY", c.key ? "sk-test" : "");
        link.paired = c.paired;
        auto e = f.call("reprocess_all_estimate");
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ((*e)["meetings"], 4);
        EXPECT_EQ((*e)["recorded_minutes"], 25 + 10 + 5);
        EXPECT_EQ((*e)["heard_minutes"], 25 + 18 + 5);
        EXPECT_EQ((*e)["unmeasured"], 1);
        EXPECT_EQ((*e)["engine"], c.engine);
        EXPECT_EQ((*e)["model"], "whisper-1");
        EXPECT_EQ((*e)["priced_by"], "whisper-1");
        EXPECT_DOUBLE_EQ((*e)["per_minute"].get<double>(), 0.006);
        EXPECT_NEAR((*e)["usd"].get<double>(), 48 * 0.006, 1e-9);
    }
    EXPECT_TRUE(f.store->reprocessed.empty());

    // A model the catalogue does not price is booked at the default model's price, and the estimate says so.
    ASSERT_TRUE(set_model("встреча.облако", "whisper-9"));
    auto unknown = f.call("reprocess_all_estimate");
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_EQ((*unknown)["model"], "whisper-9");
    EXPECT_EQ((*unknown)["priced_by"], "whisper-1");
    EXPECT_NEAR((*unknown)["usd"].get<double>(), 48 * 0.006, 1e-9);
}
