#include "shell/sync_commands.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "shell/app_state.h"
#include "shell/meeting_store.h"
#include "testing/testing.h"

using namespace kv;

namespace {

// A meetings store holding `count` meetings, newest first; every third has an audio artifact.
class ScriptedStore final : public MeetingStore {
public:
    explicit ScriptedStore(int count) {
        for (int i = 0; i < count; ++i) {
            json::Json artifacts = json::Json::array();
            if (i % 3 == 0) artifacts.push_back({{"kind", "audio"}, {"path", "/m/" + id(i) + "/audio.opus"}});
            if (i % 3 == 1) artifacts.push_back({{"kind", "transcript"}, {"path", "/m/" + id(i) + "/t.txt"}});
            meetings.push_back({{"id", id(i)}, {"started_at", 1000000 - i}, {"artifacts", artifacts}});
        }
    }
    static std::string id(int i) { return "m" + std::to_string(i); }

    json::Json meetings = json::Json::array();
    std::vector<std::size_t> listed;
    std::vector<std::string> retried, reprocessed;
    std::optional<std::string> fail_list, fail_change, fail_one;
    bool fail_after_first_list = false;

    std::expected<std::uint64_t, std::string> requeue_running() override { return 0; }
    std::expected<json::Json, std::string> list_meetings(std::size_t limit) override {
        listed.push_back(limit);
        if (fail_list && !(fail_after_first_list && listed.size() == 1)) return std::unexpected(*fail_list);
        json::Json out = json::Json::array();
        for (std::size_t i = 0; i < meetings.size() && i < limit; ++i) out.push_back(meetings[i]);
        return out;
    }
    std::expected<std::uint64_t, std::string> retry_meeting(const std::string& id) override {
        if (fail_change) return std::unexpected(*fail_change);
        retried.push_back(id);
        return 0;
    }
    std::expected<void, std::string> reprocess_meeting(const std::string& id) override {
        if (fail_change) return std::unexpected(*fail_change);
        if (fail_one && id == *fail_one) return std::unexpected("база: занято");
        reprocessed.push_back(id);
        return {};
    }
};

// A recorder that records by hand and stops, as far as the commands can see.
class ManualRecorder final : public RecorderService {
public:
    int starts = 0, stops = 0;
    bool recording = false;
    fs::path current = "/data/meetings/inbox";
    fs::path folder() override { return current; }
    json::Json status() override {
        if (!recording) return {{"state", "watching"}};
        return {{"state", "recording"}, {"path", "/data/meetings/inbox/m"}, {"seconds", 1.5}, {"trigger", "manual"}};
    }
    json::Json recent_meetings() override { return json::Json::array({{{"id", "r1"}}}); }
    void record_now() override {
        if (!recording) ++starts;
        recording = true;
    }
    std::optional<json::Json> stop_recording() override {
        if (!recording) return std::nullopt;
        ++stops;
        recording = false;
        return json::Json{{"id", "r2"}};
    }
    void shutdown() override {}
    std::expected<void, std::string> set_folder(fs::path) override { return {}; }
    void start_watching() override {}
};

struct Fixture {
    AppState app{Config::defaults()};
    std::shared_ptr<ManualRecorder> recorder = std::make_shared<ManualRecorder>();
    std::shared_ptr<ScriptedStore> store;
    cmd::Context ctx;
    cmd::Table table = sync_commands();

    explicit Fixture(std::optional<int> meetings = std::nullopt) {
        app.recorder = recorder;
        if (meetings) {
            store = std::make_shared<ScriptedStore>(*meetings);
            app.meetings_db = store;
        }
        ctx.state = &app;
    }
    cmd::Result call(const std::string& name, const json::Json& args = json::Json::object()) {
        return fakes::call(table, ctx, name, args);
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
        if (i != 3) expected.push_back(ScriptedStore::id(i));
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
