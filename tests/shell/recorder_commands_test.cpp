// The recorder commands over the real recorder and the real sound server of scripts/with-services.
#include <gtest/gtest.h>

#include "fakes.h"
#include "platform/audio.h"
#include "recorder/meeting.h"
#include "shell/recorder.h"
#include "shell/settings_commands.h"
#include "shell/sync_commands.h"

using namespace kv;

namespace {

cmd::Table recorder_table() {
    cmd::Table t = sync_commands();
    for (auto& c : settings_commands()) t.push_back(std::move(c));
    return t;
}

std::string compact(const cmd::Result& r) {
    if (!r) return "error:" + r.error();
    return json::to_compact(*r).value();
}

TEST(RecorderCommands, RecordByHandStopAndTheFolderThatWaitsForTheEnd) {
    if (!platform::audio::system_audio()->default_devices()) {
        if (std::getenv("KV_SOUND_SERVER")) FAIL() << "the sound server does not answer";
        GTEST_SKIP() << "skipped: no sound server answers";
    }
    fakes::CommandFixture f(recorder_table());
    const fs::path inbox = f.dir / "meetings" / "inbox";
    f.app.recorder = make_recorder_service(inbox, CaptureConfig{});
    EXPECT_EQ(compact(f.call("recorder_status")), R"({"state":"off"})");

    auto first = f.call("record_now");
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ((*first)["state"], "recording") << first->dump();
    EXPECT_EQ((*first)["trigger"], "manual");
    const std::string path = (*first)["path"].get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), inbox);
    auto second = f.call("record_now");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["path"], path);

    // No folder change while recording: neither the recorder nor the settings move.
    const fs::path other = f.dir / "other";
    EXPECT_EQ(compact(f.call("set_meetings_folder", {{"path", other.string()}})),
              "error:Идёт запись — каталог можно сменить после её окончания.");
    EXPECT_EQ((*f.call("meetings_folder"))["path"], inbox.string());
    EXPECT_FALSE(fs::exists(other));
    EXPECT_NE(f.app.config.snapshot().meetings_dir, std::optional<fs::path>(other));

    EXPECT_EQ(compact(f.call("stop_recording")), R"({"state":"watching"})");
    auto record = recorder::read_meeting(path);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->state, recorder::MeetingState::finished);
    EXPECT_EQ(record->tracks.size(), 2u);
    auto listed = f.call("recorder_meetings");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["state"], "finished");
    EXPECT_EQ((*listed)[0]["id"], record->id);

    // Once it is over the folder changes, and the settings keep the choice.
    auto moved = f.call("set_meetings_folder", {{"path", other.string()}});
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ((*moved)["path"], (other / "inbox").string());
    EXPECT_TRUE(fs::is_directory(other / "inbox"));
    EXPECT_EQ(f.app.config.snapshot().meetings_dir, std::optional<fs::path>(other));
    EXPECT_EQ(compact(f.call("recorder_meetings")), "[]");

    // The tray's quit ends a recording with its record finished.
    auto third = f.call("record_now");
    ASSERT_TRUE(third);
    const std::string last = (*third)["path"].get<std::string>();
    f.app.recorder->shutdown();
    EXPECT_EQ(compact(f.call("recorder_status")), R"({"state":"off"})");
    auto ended = recorder::read_meeting(last);
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(ended->state, recorder::MeetingState::finished);
}

}  // namespace
