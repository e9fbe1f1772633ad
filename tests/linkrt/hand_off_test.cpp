// The road of a meeting through the brain: the worker over the real hook, a real channel to the test brain, the
// real ffmpeg, and the summary and cloud providers faked on loopback.
#include <gtest/gtest.h>

#include "base/process.h"
#include "brain/test_keys.h"
#include "fixture.h"
#include "link/channel.h"
#include "linkrt/brain_hook.h"
#include "platform/fake/credentials_fake.h"
#include "processing/stand_ins.h"
#include "processing/worker.h"
#include "store/meetings.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

using namespace kv;
using namespace std::chrono_literals;
using kv::processing::Segment;
using kv::processing::Transcript;
using kv::store::Stage;
using kv::store::StageState;
namespace fs = std::filesystem;

namespace {

bool have_ffmpeg() { return process::find_program("ffmpeg", process::app_path()).has_value(); }

class HandOff : public ::testing::Test {
protected:
    void start_brain(std::map<std::string, std::string> answers) {
        kv::testing::TestBrainOptions o;
        o.answers = std::move(answers);
        brain = linkrt::testing::start_brain(std::move(o));
        ASSERT_TRUE(brain);
    }
    // The channel's connection loop to the brain started last.
    void connect() { ASSERT_TRUE(linkrt::testing::connect_channel(channel, brain->link_port(), loop)); }
    processing::Worker& worker() {
        if (!worker_) {
            processing::WorkerTiming timing;
            timing.idle = 1ms;
            timing.now = [this] { return clock; };
            linkrt::BrainHookOptions o;
            o.transcribe_wait = transcribe_wait;
            o.remember_wait = 20s;
            worker_ = std::make_unique<processing::Worker>(db, timing);
            worker_->with_data_dir(env.runtime())
                .with_hook(std::make_shared<linkrt::BrainHook>([c = channel] { return c; }, o));
        }
        return *worker_;
    }
    int run_all() {
        int turns = 0;
        (void)processing::scan_meeting_folders(worker(), recordings);
        while (turns < 20 && processing::run_next_stage(worker())) ++turns;
        return turns;
    }
    store::StageInfo stage(const std::string& id, Stage s) {
        auto list = db->list_meetings(50).value();
        for (auto& m : list)
            if (m.id == id)
                for (auto& info : m.stages)
                    if (info.stage == s) return info;
        return {};
    }
    fs::path folder_of(std::uint64_t started) const { return recordings / recorder::folder_name(started); }
    // A recording whose two tracks differ, so their copies differ too (equal files go to the brain once).
    std::string record(std::uint64_t started, std::uint64_t length = 2257) {
        std::string id = processing::test::record_meeting(recordings, started, length);
        processing::test::write_raw(folder_of(started) / "mic.f32le.raw", 1, 2, 0.1f);
        return id;
    }

    processing::test::StandIns env;
    Runtime rt{RuntimeOptions{.workers = 2}};
    platform::fake::ScopedFakeCredentials secrets;
    kv::testing::FakeHttpServer anthropic, openai;
    kv::testing::EnvGuard anthropic_url{"KORVANE_ANTHROPIC_URL", anthropic.url("")};
    kv::testing::EnvGuard openai_url{"KORVANE_OPENAI_URL", openai.url("")};
    fs::path recordings = env / "meetings";
    std::shared_ptr<store::MeetingStore> db = store::open_meetings_db(env / "meetings.sqlite").value();
    std::unique_ptr<kv::testing::TestBrain> brain;
    std::shared_ptr<link::LinkChannel> channel = link::LinkChannel::make(
        link::Queue::open(env / "queue").value(), kv::testing::kNodeKey, kv::testing::kNode, kv::testing::kBrainKey.public_key());
    TaskHandle loop;
    std::chrono::milliseconds transcribe_wait = 20s;
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    std::unique_ptr<processing::Worker> worker_;

    // The loop ends before the runtime goes: one torn down with it would be left unfreed.
    ~HandOff() override {
        loop.abort();
        block_on(loop.join());
    }
};

const std::string kBrainTranscript =
    R"({"segments": [{"start": 0.0, "end": 1.5, "speaker": "?", "text": " Добрый день"}]})";

}  // namespace

TEST_F(HandOff, TracksGoAsCompactCopiesAndTheMeetingGoesToTheBrain) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    start_brain({{"transcribe", kBrainTranscript}, {"meeting.remember", R"({"ok": true})"}});
    connect();
    secrets->put("ANTHROPIC_API_KEY", "sk-ant");
    anthropic.enqueue({200, {}, R"({"content": [{"type": "text", "text": "# Смета на ремонт\nГотово."}]})"});
    const std::uint64_t started = 1741338300;
    std::string id = record(started);

    EXPECT_EQ(run_all(), 3);
    for (Stage s : {Stage::encode, Stage::transcribe, Stage::summarize})
        EXPECT_EQ(stage(id, s).state, StageState::done) << store::stage_name(s) << " " << stage(id, s).error.value_or("");

    // Each track went once, as its compact copy, whole.
    auto offers = brain->received("offer");
    ASSERT_EQ(offers.size(), 2u);
    std::set<std::string> names;
    for (const auto& o : offers) {
        std::string sha = o["artifact"]["sha256"];
        names.insert(o["artifact"]["name"].get<std::string>().substr(9));
        EXPECT_EQ(brain->artifact(sha).size(), o["artifact"]["size"].get<std::size_t>());
    }
    EXPECT_EQ(names, (std::set<std::string>{"system.16k.отправка.mp3", "mic.16k.отправка.mp3"}));
    EXPECT_EQ(brain->received("deliver", "transcribe").size(), 2u);

    auto transcript = Transcript::from_json(kv::testing::slurp(folder_of(started) / "transcript.json")).value();
    ASSERT_FALSE(transcript.segments.empty());
    for (const Segment& s : transcript.segments) EXPECT_EQ(s.text, " Добрый день");
    EXPECT_TRUE(openai.requests().empty());

    auto remembered = brain->received("deliver", "meeting.remember");
    ASSERT_EQ(remembered.size(), 1u);
    EXPECT_EQ(remembered[0]["item"]["payload"]["title"], "Смета на ремонт");
    EXPECT_EQ(remembered[0]["item"]["payload"]["id"], id);
}

TEST_F(HandOff, ABrainWithoutWhisperSendsTheMeetingToTheCloud) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    start_brain({{"transcribe", R"({"error": "нет whisper на маке"})"}});
    connect();
    secrets->put("OPENAI_API_KEY", "sk-oa");
    openai.set_default({200, {}, R"({"text": "", "segments": [{"start": 0.1, "end": 0.9, "text": " Алло"}]})"});
    std::string id = processing::test::record_meeting(recordings, 1741338300);
    ASSERT_TRUE(processing::scan_meeting_folders(worker(), recordings));
    ASSERT_TRUE(processing::run_next_stage(worker()));  // encode
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(processing::run_next_stage(worker()));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("мак не расшифровал: нет whisper на маке\n"),
              std::string::npos);
    EXPECT_EQ(stage(id, Stage::transcribe).state, StageState::done) << stage(id, Stage::transcribe).error.value_or("");
    EXPECT_FALSE(openai.requests().empty());
    auto transcript = Transcript::from_json(kv::testing::slurp(folder_of(1741338300) / "transcript.json")).value();
    ASSERT_FALSE(transcript.segments.empty());
    EXPECT_EQ(transcript.segments[0].text, " Алло");
}

TEST_F(HandOff, WithTheBrainAwayTheStageWaitsAndCompletesOnceItIsBack) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    start_brain({{"transcribe", kBrainTranscript}});
    transcribe_wait = 300ms;  // the brain is away: no connection loop yet
    std::string id = record(1741338300, 600);
    EXPECT_EQ(run_all(), 2);  // encode, then the transcribe that is passed over
    EXPECT_EQ(stage(id, Stage::transcribe).state, StageState::pending);
    EXPECT_EQ(worker().deferred_jobs().size(), 1u);
    EXPECT_TRUE(brain->events().empty() || brain->received("offer").empty());

    connect();
    clock += std::chrono::seconds(180);
    ASSERT_TRUE(processing::run_next_stage(worker()));
    EXPECT_EQ(stage(id, Stage::transcribe).state, StageState::done) << stage(id, Stage::transcribe).error.value_or("");
    // The offer waited in the outbox and went once; the first request, given up, was delivered too.
    EXPECT_EQ(brain->received("offer").size(), 2u);
    EXPECT_EQ(brain->received("deliver", "transcribe").size(), 3u);
}
