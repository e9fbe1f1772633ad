#include "processing/worker.h"

#include <cmath>
#include <deque>
#include <fstream>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "brain/spend_journal.h"
#include "platform/fake/credentials_fake.h"
#include "processing/folder_scan.h"
#include "processing/summary.h"
#include "processing/transcribe_stage.h"
#include "recorder/capture.h"
#include "stand_ins.h"
#include "testing/fake_http.h"
#include "testing/syscall_trace.h"
#include "../recorder/sound_server.h"

namespace kv::processing {
namespace {

using recorder::Meeting;
using recorder::TrackInfo;
using recorder::TrackKind;
using store::Stage;
using store::StageState;
using Clock = std::chrono::steady_clock;

// Scripted per call; records what it was given.
class FakePeerHook : public PeerHook {
public:
    std::deque<PeerTranscription> transcriptions;  // one per call; Unsupported when empty
    RememberOutcome remember_outcome = RememberOutcome::delivered();
    std::vector<fs::path> sent;
    std::vector<MeetingSummary> remembered;

    PeerTranscription transcribe(const fs::path& audio) override {
        sent.push_back(audio);
        if (transcriptions.empty()) return PeerTranscription::unsupported();
        PeerTranscription t = transcriptions.front();
        transcriptions.pop_front();
        return t;
    }
    RememberOutcome remember(const MeetingSummary& meeting) override {
        remembered.push_back(meeting);
        return remember_outcome;
    }
};

class Processing : public ::testing::Test {
protected:
    Processing()
        : anthropic_url_("KORVANE_ANTHROPIC_URL", anthropic.url("")),
          openai_url_("KORVANE_OPENAI_URL", openai.url("")) {
        fs::create_directories(recordings);
        env.meetings_language("ru");
    }

    // A finished two-track recording started at `started` (UTC), lasting `length` seconds of wall time.
    std::string record(std::uint64_t started, std::uint64_t length = 2257, float amplitude = 0.3f) {
        return test::record_meeting(recordings, started, length, amplitude);
    }
    fs::path folder_of(std::uint64_t started) const { return recordings / recorder::folder_name(started); }

    Worker& worker() {
        if (!worker_) {
            WorkerTiming timing;
            timing.idle = std::chrono::milliseconds(1);
            timing.now = [this] { return clock; };
            worker_ = std::make_unique<Worker>(db, timing);
            worker_->with_data_dir(env.runtime()).with_hook(hook);
        }
        return *worker_;
    }
    // Turns until no job is left (bounded).
    int run_all() {
        int turns = 0;
        (void)scan_meeting_folders(worker(), recordings);
        while (turns < 20 && run_next_stage(worker())) ++turns;
        return turns;
    }
    store::ProcessedMeeting meeting(const std::string& id) {
        auto list = db->list_meetings(50);
        if (list)
            for (auto& m : *list)
                if (m.id == id) return m;
        ADD_FAILURE() << "no meeting " << id;
        return {};
    }
    store::StageInfo stage(const std::string& id, Stage s) {
        for (auto& info : meeting(id).stages)
            if (info.stage == s) return info;
        return {};
    }
    std::vector<std::string> warnings(const log::Capture& capture) {
        std::vector<std::string> out;
        for (const auto& l : capture.lines("korvane_pipeline::worker"))
            if (l.level == log::Level::Warn) out.push_back(l.text);
        return out;
    }
    static bool has_line(const log::Capture& capture, const std::string& text) {
        for (const auto& l : capture.lines("korvane_pipeline::worker"))
            if (l.text == text) return true;
        return false;
    }

    test::StandIns env;
    platform::fake::ScopedFakeCredentials secrets;
    testing::FakeHttpServer anthropic, openai;
    testing::EnvGuard anthropic_url_, openai_url_;
    fs::path recordings = env / "meetings";
    std::shared_ptr<store::MeetingStore> db = store::open_meetings_db(env / "meetings.sqlite").value();
    std::shared_ptr<FakePeerHook> hook = std::make_shared<FakePeerHook>();
    Clock::time_point clock = Clock::time_point(std::chrono::hours(1));
    std::unique_ptr<Worker> worker_;
};

bool have_ffmpeg() { return process::find_program("ffmpeg", process::app_path()).has_value(); }

TEST_F(Processing, ARecordingBecomesItsFilesTitleAndOneSpendLine) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    env.install_fake_whisper({"ggml-large-v3.bin"});
    env.answer("system.16k", R"({"transcription": [{"offsets": {"from": 0, "to": 1500}, "text": " Добрый день"}]})");
    env.answer("mic.16k", R"({"transcription": [{"offsets": {"from": 200, "to": 1800}, "text": " Смета готова"}]})");
    secrets->put("ANTHROPIC_API_KEY", "sk-ant");
    anthropic.enqueue({200, {}, R"({"content": [{"type": "text", "text": "# Смета на ремонт\nГотово."}]})"});
    const std::uint64_t started = 1741338300;  // 2025-03-07 09:05:00 UTC
    std::string id = record(started);
    testing::spit(folder_of(started) / "MIC.PART1.MP3", "leftover");

    log::Capture capture;
    EXPECT_EQ(run_all(), 3);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_of(started))) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"meeting.json", "meeting.mp3", "transcript.json", "transcript.srt",
                                            "summary.md"}));
    store::ProcessedMeeting m = meeting(id);
    for (const store::StageInfo& s : m.stages) {
        EXPECT_EQ(s.state, StageState::done) << store::stage_name(s.stage) << " " << s.error.value_or("");
        EXPECT_EQ(s.attempts, 1u);
    }
    EXPECT_EQ(m.artifacts.size(), 3u);
    EXPECT_EQ(m.title, "Смета на ремонт");
    EXPECT_EQ(testing::slurp(folder_of(started) / "summary.md"), "# Смета на ремонт\nГотово.");
    auto transcript = Transcript::from_json(testing::slurp(folder_of(started) / "transcript.json")).value();
    EXPECT_EQ(transcript.segments, (std::vector<Segment>{{0.0, 1.5, "собеседники", " Добрый день"},
                                                         {0.2, 1.8, "микрофон", " Смета готова"}}));
    EXPECT_EQ(json::Json::parse(anthropic.requests().at(0).body)["messages"][0]["content"],
              "[собеседники] Добрый день\n[микрофон] Смета готова");
    std::string spend = testing::slurp(env.state() / "расходы.jsonl");
    EXPECT_EQ(std::count(spend.begin(), spend.end(), '\n'), 1);

    ASSERT_EQ(hook->remembered.size(), 1u);
    EXPECT_EQ(hook->remembered[0], (MeetingSummary{id, started, "Смета на ремонт", "# Смета на ремонт\nГотово.",
                                                   "[собеседники] Добрый день\n[микрофон] Смета готова"}));
    EXPECT_TRUE(hook->sent.empty());  // the local engine was there
    EXPECT_TRUE(has_line(capture, "расшифровываю локально"));
    EXPECT_TRUE(has_line(capture, "встреча отдана мозгу"));
    EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(Processing, AMeetingRecordedThroughTheSoundServerEndsWithItsFilesStagesTitleAndOneSpendLine) {
    if (auto missing = testing::test_daemon_missing()) GTEST_SKIP() << "skipped: " << *missing;
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    using namespace std::chrono_literals;
    env.install_fake_whisper({"ggml-large-v3.bin"});
    env.answer("system.16k", R"({"transcription": [{"offsets": {"from": 0, "to": 1500}, "text": " Добрый день"}]})");
    env.answer("mic.16k", R"({"transcription": [{"offsets": {"from": 300, "to": 1800}, "text": " Смета готова"}]})");
    secrets->put("ANTHROPIC_API_KEY", "sk-ant");
    anthropic.enqueue({200, {}, R"({"content": [{"type": "text", "text": "# Смета на ремонт\nГотово."}]})"});

    // A tone on the system sound and another on the microphone, both playing before the recording starts.
    testing::spit(env / "system.wav", testing::tone_wav(440, 30, 0.5));
    testing::spit(env / "mic.wav", testing::tone_wav(1000, 30, 0.5));
    auto system_tone = testing::play("spk", (env / "system.wav").string());
    auto mic_tone = testing::play("micsink", (env / "mic.wav").string());
    ASSERT_TRUE(system_tone && mic_tone) << "paplay did not start";
    ASSERT_TRUE(testing::eventually(
        [&] { return testing::playing(system_tone->pid()) && testing::playing(mic_tone->pid()); }, 60s))
        << "paplay never started playing";

    auto session = recorder::CaptureSession::start(recordings, recorder::Trigger::manual(), recorder::CaptureConfig{});
    ASSERT_TRUE(session) << session.error().message();
    // Two seconds on both tracks, however long the loaded machine takes to deliver them.
    auto frames = [&](std::size_t track) { return session->tracks()[track].frames->load(); };
    ASSERT_TRUE(testing::eventually(
        [&] { return session->problem() || (frames(0) >= 96000 && frames(1) >= 96000); }, 60s));
    EXPECT_EQ(session->problem(), std::nullopt);
    const fs::path folder = session->folder();
    auto recorded = std::move(*session).finish();
    system_tone->kill();
    mic_tone->kill();
    ASSERT_TRUE(recorded) << recorded.error().message();
    ASSERT_EQ(recorded->state, recorder::MeetingState::finished);

    log::Capture capture;
    EXPECT_EQ(run_all(), 3);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"meeting.json", "meeting.mp3", "transcript.json", "transcript.srt",
                                            "summary.md"}));
    store::ProcessedMeeting m = meeting(recorded->id);
    ASSERT_EQ(m.stages.size(), 3u);
    for (const store::StageInfo& s : m.stages) {
        EXPECT_EQ(s.state, StageState::done) << store::stage_name(s.stage) << " " << s.error.value_or("");
        EXPECT_EQ(s.attempts, 1u);
    }
    EXPECT_EQ(m.artifacts.size(), 3u);
    EXPECT_EQ(m.title, "Смета на ремонт");
    auto transcript = Transcript::from_json(testing::slurp(folder / "transcript.json")).value();
    EXPECT_EQ(transcript.segments, (std::vector<Segment>{{0.0, 1.5, "собеседники", " Добрый день"},
                                                         {0.3, 1.8, "микрофон", " Смета готова"}}));
    std::string spend = testing::slurp(env.state() / "расходы.jsonl");
    ASSERT_EQ(std::count(spend.begin(), spend.end(), '\n'), 1);
    json::Json line = json::Json::parse(spend);
    EXPECT_EQ(line["provider"], "anthropic");
    EXPECT_EQ(line["note"], "саммари встречи");
    ASSERT_EQ(hook->remembered.size(), 1u);
    EXPECT_EQ(hook->remembered[0].id, recorded->id);
    EXPECT_TRUE(warnings(capture).empty());
}

TEST_F(Processing, SilenceSendsNothingAndARefusingBrainLeavesTheStageDone) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    env.install_fake_whisper({"ggml-large-v3.bin"});
    secrets->put("ANTHROPIC_API_KEY", "sk-ant");
    hook->remember_outcome = RememberOutcome::refused("нет места");
    std::string id = record(1741338300, 60, 0.0f);
    log::Capture capture;
    run_all();
    EXPECT_EQ(testing::slurp(folder_of(1741338300) / "summary.md"), "Речь не распознана: на записи тишина.");
    EXPECT_TRUE(anthropic.requests().empty());
    EXPECT_FALSE(fs::exists(env.state() / "расходы.jsonl"));
    EXPECT_EQ(meeting(id).title, std::nullopt);
    EXPECT_EQ(stage(id, Stage::summarize).state, StageState::done);
    EXPECT_EQ(warnings(capture), std::vector<std::string>{"мозг не принял встречу: нет места"});
}

TEST_F(Processing, WithoutAnyKeyTheSummaryFailsThreeTimes) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    env.install_fake_whisper({"ggml-large-v3.bin"});
    env.answer("default", R"({"transcription": [{"offsets": {"from": 0, "to": 1000}, "text": " Привет"}]})");
    std::string id = record(1741338300);
    log::Capture capture;
    EXPECT_EQ(run_all(), 5);
    const std::string text = "модель: некому написать саммари: не задан ни один ключ";
    EXPECT_EQ(stage(id, Stage::summarize), (store::StageInfo{Stage::summarize, StageState::failed, 3, text}));
    // Three attempts at once, one failure: it is said once.
    EXPECT_EQ(warnings(capture), std::vector<std::string>(1, "этап «саммари» встречи " + id + " не вышел: " + text));
    EXPECT_TRUE(fs::exists(folder_of(1741338300) / "system.16k.wav"));  // raw audio goes only after a summary
}

TEST_F(Processing, AMacThatHoldsTheTranscriptionDefersTheJob) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    std::string id = record(1741338300, 37 * 60 + 30);
    hook->transcriptions = {PeerTranscription::queued()};
    log::Capture capture;
    EXPECT_EQ(run_all(), 2);  // encode, then the deferred transcribe; nothing more within 180 s
    EXPECT_EQ(stage(id, Stage::transcribe),
              (store::StageInfo{Stage::transcribe, StageState::pending, 0,
                                "расшифровка идёт на маке: 37 мин записи, это примерно 9 мин работы"}));
    ASSERT_EQ(hook->sent.size(), 1u);  // the second track was not sent
    EXPECT_EQ(hook->sent[0], folder_of(1741338300) / "system.16k.wav");
    EXPECT_TRUE(has_line(capture, "мак взял расшифровку в работу — жду его"));
    EXPECT_TRUE(warnings(capture).empty());

    clock += std::chrono::seconds(179);
    EXPECT_FALSE(run_next_stage(worker()));
    clock += std::chrono::seconds(1);
    // Asked again: this time the Mac answers both tracks.
    hook->transcriptions = {PeerTranscription::done({{1.0, 2.0, "?", "второй"}}),
                            PeerTranscription::done({{0.5, 1.0, "?", "первый"}, {1.0, 1.5, "?", "равный"}})};
    EXPECT_TRUE(run_next_stage(worker()));
    EXPECT_EQ(stage(id, Stage::transcribe).state, StageState::done);
    EXPECT_EQ(stage(id, Stage::transcribe).attempts, 1u);
    auto transcript = Transcript::from_json(testing::slurp(folder_of(1741338300) / "transcript.json")).value();
    EXPECT_EQ(transcript.segments, (std::vector<Segment>{{0.5, 1.0, "микрофон", "первый"},
                                                         {1.0, 2.0, "собеседники", "второй"},
                                                         {1.0, 1.5, "микрофон", "равный"}}));
    EXPECT_TRUE(has_line(capture, "своего whisper нет — расшифровал мак"));
}

TEST_F(Processing, OnlyTheMacsHoldDefersNotTextThatMentionsIt) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    std::string id = record(1741338300);
    hook->transcriptions = {PeerTranscription::failed("ответ у мака не прочитать"),
                            PeerTranscription::failed("ответ у мака не прочитать"),
                            PeerTranscription::failed("ответ у мака не прочитать")};
    run_all();
    EXPECT_EQ(stage(id, Stage::transcribe),
              (store::StageInfo{Stage::transcribe, StageState::failed, 3, "ответ у мака не прочитать"}));
    EXPECT_TRUE(worker().deferred_jobs().empty());
}

TEST_F(Processing, AFailedStageKeepsItsTextInRussian) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    std::string id = record(1741338300);
    hook->transcriptions = std::deque<PeerTranscription>(3, PeerTranscription::failed("мак: Connection reset by peer"));
    run_all();
    EXPECT_EQ(stage(id, Stage::transcribe),
              (store::StageInfo{Stage::transcribe, StageState::failed, 3, "мак: соединение сброшено другой стороной"}));
}

TEST_F(Processing, AnUnsupportedMacGoesToTheCloudAndAMixedRecordingIsAllOneSpeaker) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    std::string id = record(1741338300);
    ASSERT_TRUE(scan_meeting_folders(worker(), recordings));
    ASSERT_TRUE(run_next_stage(worker()));  // encode
    fs::path folder = folder_of(1741338300);
    fs::remove(folder / "system.16k.wav");
    fs::remove(folder / "mic.16k.wav");

    log::Capture capture;
    ASSERT_TRUE(run_next_stage(worker()));
    EXPECT_EQ(stage(id, Stage::transcribe).error, "нет ключа OpenAI: расшифровка в облаке недоступна — задайте его на экране «Ключи», в строке «OpenAI», или положите whisper-cli и модель в папку whisper среды (она названа на экране «Записи встреч»)");
    EXPECT_EQ(hook->sent, std::vector<fs::path>{folder / "meeting.mp3"});
    EXPECT_TRUE(has_line(capture, "дорожек нет — разбираю сведённую запись"));
    EXPECT_TRUE(has_line(capture, "мак не умеет — расшифровываю в облаке"));

    // With no Mac paired nothing speaks of one.
    hook->transcriptions = {PeerTranscription::no_peer()};
    ASSERT_TRUE(db->retry_meeting(id));
    ASSERT_TRUE(run_next_stage(worker()));
    EXPECT_TRUE(has_line(capture, "ни своего whisper, ни мака — расшифровываю в облаке"));
    auto lines = capture.lines("korvane_pipeline::worker");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.text.find("мак") == 0; }), 1);

    secrets->put("OPENAI_API_KEY", "sk-oa");
    openai.set_default({200, {}, R"({"text": "", "segments": [{"start": 0.1, "end": 0.9, "text": " Алло"}]})"});
    ASSERT_TRUE(run_next_stage(worker()));
    EXPECT_EQ(stage(id, Stage::transcribe).state, StageState::done);
    auto transcript = Transcript::from_json(testing::slurp(folder / "transcript.json")).value();
    EXPECT_EQ(transcript.segments, (std::vector<Segment>{{0.1, 0.9, "запись", " Алло"}}));

    fs::remove(folder / "meeting.mp3");
    ASSERT_TRUE(db->reprocess_meeting(id));
    ASSERT_TRUE(run_next_stage(worker()));
    EXPECT_EQ(stage(id, Stage::transcribe).error, "нет ни дорожек, ни сведённой записи");
}

// What «Разобрать заново все» says will be sent is what the cloud is then paid for, though its answers say no
// length: each track apart while their copies are there, only the mix once processing has removed them.
TEST_F(Processing, TheSoundEstimatedIsTheSoundTheCloudIsPaidFor) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string id = record(1741338300);  // two tracks of 2 s, 2257 s of wall time
    ASSERT_TRUE(scan_meeting_folders(worker(), recordings));
    ASSERT_TRUE(run_next_stage(worker()));  // encode
    const fs::path folder = folder_of(1741338300);
    const fs::path mix = folder / "meeting.mp3";
    secrets->put("OPENAI_API_KEY", "sk-oa");
    openai.set_default({200, {}, R"({"text": "Алло"})"});
    auto paid = [] {
        double usd = 0;
        for (const Entry& e : read_spend_journal(0))
            if (e.source == SpendSource::transcription) usd += e.usd;
        return usd;
    };
    // A piece sent is an mp3, whose frames pad it by a few hundredths of a second.
    auto pieces = [](int n) { return n * 0.15 / 60 * 0.006; };

    const SoundToSend tracks = sound_to_transcribe(folder, mix);
    EXPECT_TRUE(tracks.measured);
    EXPECT_NEAR(tracks.heard, 4.0, 0.1);
    EXPECT_NEAR(tracks.recorded, 2.0, 0.1);
    ASSERT_TRUE(run_next_stage(worker()));  // transcribe, in the cloud
    ASSERT_EQ(stage(id, Stage::transcribe).state, StageState::done);
    EXPECT_NEAR(paid(), tracks.heard / 60 * 0.006, pieces(2));

    fs::remove(folder / "system.16k.wav");
    fs::remove(folder / "mic.16k.wav");
    const SoundToSend mixed = sound_to_transcribe(folder, mix);
    EXPECT_NEAR(mixed.heard, 2.0, 0.1);
    const double before = paid();
    ASSERT_TRUE(db->reprocess_meeting(id));
    for (int turn = 0; turn < 4 && stage(id, Stage::transcribe).state != StageState::done; ++turn)
        ASSERT_TRUE(run_next_stage(worker()));
    ASSERT_EQ(stage(id, Stage::transcribe).state, StageState::done);
    EXPECT_NEAR(paid() - before, mixed.heard / 60 * 0.006, pieces(1));
}

// The idle scan reads a record again only once it changed since its import; a rewritten record, whether replaced
// or written over in place, is imported on the next scan, and a record that failed to read is tried again.
TEST_F(Processing, TheIdleScanReadsOnlyRecordsChangedSinceTheirImport) {
    const std::string id = record(1741338300);
    const fs::path folder = folder_of(1741338300);
    ScanMemory memory;
    EXPECT_EQ(scan_meeting_folders(worker(), recordings, memory).value(), 1u);
    EXPECT_EQ(scan_meeting_folders(worker(), recordings, memory).value(), 0u);

    Meeting m = recorder::read_meeting(folder).value();
    m.note = "перезаписана";
    ASSERT_TRUE(recorder::write_meeting(folder, m));
    EXPECT_EQ(scan_meeting_folders(worker(), recordings, memory).value(), 1u);
    EXPECT_EQ(meeting(id).note, "перезаписана");
    EXPECT_EQ(scan_meeting_folders(worker(), recordings, memory).value(), 0u);

    // The same file written over in place (same inode).
    m.note = "переписана";
    testing::spit(recorder::meeting_file(folder), m.to_pretty());
    EXPECT_EQ(scan_meeting_folders(worker(), recordings, memory).value(), 1u);
    EXPECT_EQ(meeting(id).note, "переписана");

    // A broken record is not remembered: once mended, it is imported.
    const std::string other = record(1741338400);
    const std::string good = testing::slurp(recorder::meeting_file(folder_of(1741338400)));
    testing::spit(recorder::meeting_file(folder_of(1741338400)), "{");
    EXPECT_EQ(scan_meeting_folders(worker(), recordings, memory).value(), 0u);
    testing::spit(recorder::meeting_file(folder_of(1741338400)), good);
    EXPECT_EQ(scan_meeting_folders(worker(), recordings, memory).value(), 1u);
    EXPECT_EQ(meeting(other).id, other);
    EXPECT_EQ(scan_meeting_folders(worker(), recordings, memory).value(), 0u);
}

TEST_F(Processing, ScanImportsReadableFoldersAndAnInterruptedRunResumes) {
    record(1741338300);
    fs::create_directories(recordings / "broken");
    testing::spit(recordings / "broken/meeting.json", "{");
    testing::spit(recordings / "stray.txt", "x");
    EXPECT_EQ(scan_meeting_folders(worker(), recordings).value(), 1u);
    EXPECT_FALSE(scan_meeting_folders(worker(), env / "missing").has_value());

    // A stage left running by a killed instance runs again after the restart.
    ASSERT_TRUE(db->mark_stage_running("1741338300", Stage::encode));
    EXPECT_EQ(db->next_job(3, {}).value(), std::nullopt);
    EXPECT_EQ(db->requeue_running().value(), 1u);
    if (!have_ffmpeg()) return;
    EXPECT_TRUE(run_next_stage(worker()));
    EXPECT_EQ(stage("1741338300", Stage::encode), (store::StageInfo{Stage::encode, StageState::done, 2, std::nullopt}));
}

// Quitting while a stage's program runs: the program is killed at once, whatever its own length, the stage stays
// running for the next start, and nothing the program began is left to pass for a result.
TEST_F(Processing, AStopKillsTheRunningStageAndLeavesItForTheNextStart) {
    env.install_fake_ffmpeg();
    const fs::path pid_file = env / "ffmpeg.pid";
    testing::EnvGuard hang("KV_FAKE_FFMPEG_HANG", pid_file.string());
    testing::EnvGuard only_the_mix("KV_FAKE_FFMPEG_MATCH", "meeting.partial.mp3");
    const std::uint64_t started = 1741338300;
    std::string id = record(started);

    StopFlag stop = make_stop_flag();
    std::atomic<bool> ended{false};
    std::thread pipeline([&] {
        worker_loop(worker(), recordings, stop);
        ended.store(true);
    });
    pid_t ffmpeg = -1;
    bool hung = testing::eventually([&] {
        std::string text = testing::slurp(pid_file);
        if (!text.empty()) ffmpeg = std::stoi(text);
        return ffmpeg > 0;
    }, std::chrono::minutes(1));
    stop->store(true);
    bool quit = testing::eventually([&] { return ended.load(); }, std::chrono::minutes(1));
    if (!quit && ffmpeg > 0) ::kill(ffmpeg, SIGKILL);  // the mix would otherwise hold the join for ever
    pipeline.join();
    ASSERT_TRUE(hung) << "the mix never started";
    EXPECT_TRUE(quit) << "the worker waited for the stage";
    EXPECT_FALSE(process::is_alive(ffmpeg));

    EXPECT_EQ(stage(id, Stage::encode), (store::StageInfo{Stage::encode, StageState::running, 1, std::nullopt}));
    const fs::path folder = folder_of(started);
    EXPECT_FALSE(fs::exists(folder / "meeting.partial.mp3"));
    EXPECT_FALSE(fs::exists(folder / "meeting.mp3"));
    EXPECT_TRUE(fs::exists(folder / "system.f32le.raw"));
    EXPECT_EQ(db->requeue_running().value(), 1u);
}

// The copies of the tracks go only once what was made of them is on disk for good.
TEST_F(Processing, TheOutputsAreFlushedBeforeTheRawAudioGoes) {
    const std::uint64_t started = 1741338300;
    std::string id = record(started);
    (void)scan_meeting_folders(worker(), recordings);
    const fs::path folder = folder_of(started);
    for (const char* name : {"meeting.mp3", "transcript.json", "summary.md", "system.16k.wav", "mic.16k.wav"})
        testing::spit(folder / name, name);
    ASSERT_TRUE(db->save_artifact(id, store::ArtifactKind::audio, (folder / "meeting.mp3").string()));
    ASSERT_TRUE(db->save_artifact(id, store::ArtifactKind::transcript, (folder / "transcript.json").string()));
    ASSERT_TRUE(db->save_artifact(id, store::ArtifactKind::summary, (folder / "summary.md").string()));

    auto trace = testing::SyscallTrace::start("fsync,unlink,unlinkat");
    if (!trace) GTEST_SKIP() << "strace cannot trace this process";
    free_raw_audio(worker(), id);
    std::vector<std::string> calls = trace->stop();
    EXPECT_FALSE(fs::exists(folder / "system.16k.wav"));
    auto first = [&](const std::string& a, const std::string& b) {
        auto it = std::find_if(calls.begin(), calls.end(), [&](const std::string& l) {
            return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
        });
        return it == calls.end() ? SIZE_MAX : static_cast<std::size_t>(it - calls.begin());
    };
    std::size_t first_delete = first("unlink", ".16k.wav");
    ASSERT_NE(first_delete, SIZE_MAX);
    for (const std::string& kept : {(folder / "meeting.mp3").string(), (folder / "transcript.json").string(),
                                    (folder / "summary.md").string(), folder.string()}) {
        SCOPED_TRACE(kept);
        EXPECT_LT(first("fsync(", "<" + kept + ">"), first_delete);
    }
}

// Another Korvane processing the same recordings folder: this worker imports and runs nothing there until it
// can have the folder's lock.
TEST_F(Processing, ASecondWorkerOfTheFolderLeavesItsMeetingsAlone) {
    record(1741338300);
    auto held = files::LockFile::try_take(recordings / kWorkerLockName);
    ASSERT_TRUE(held) << held.error().message();
    log::Capture capture;
    StopFlag stop = make_stop_flag();
    std::thread pipeline([&] { worker_loop(worker(), recordings, stop); });
    const std::string told = "каталог записей обрабатывает другая Korvane — здесь встречи не обрабатываются";
    bool waited = testing::eventually([&] { return has_line(capture, told); });
    stop->store(true);
    pipeline.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(db->list_meetings(50).value().empty());
}

// A record whose track names a file outside its folder is refused as a whole: the worker reads, encodes and deletes
// nothing it names, neither a file beside the recordings nor another meeting's track.
TEST_F(Processing, ATrackFileOutsideTheMeetingFolderIsNeverTouched) {
    env.install_fake_ffmpeg();
    // Another meeting, still being recorded: its tracks are the recorder's.
    const std::uint64_t other = 1741338300;
    record(other);
    recorder::Meeting live = recorder::read_meeting(folder_of(other)).value();
    live.state = recorder::MeetingState::recording;
    live.finished_at.reset();
    ASSERT_TRUE(recorder::write_meeting(folder_of(other), live));
    testing::spit(recordings.parent_path() / "disk.img", "the user's disk image");
    fs::path hostile = recordings / "2025-03-08_00-00-00";
    fs::create_directories(hostile);
    const std::string other_track = "../" + recorder::folder_name(other) + "/mic.f32le.raw";
    testing::spit(hostile / "meeting.json",
                  R"({"id":"1741392000","started_at":1741392000,"finished_at":1741392060,"trigger":"manual",)"
                  R"("state":"finished","sample_rate":48000,"tracks":[)"
                  R"({"track":"system","file":"../../disk.img","channels":2,"format":"f32le","device":"d"},)"
                  R"({"track":"mic","file":")" + other_track + R"(","channels":1,"format":"f32le","device":"d"}]})");
    EXPECT_EQ(scan_meeting_folders(worker(), recordings).value(), 1u);
    EXPECT_EQ(run_all(), 0);
    // Kept in a local: a loop over a temporary's value() would walk freed memory.
    auto listed = db->list_meetings(50).value();
    for (const auto& m : listed) EXPECT_NE(m.id, "1741392000");
    EXPECT_EQ(testing::slurp(recordings.parent_path() / "disk.img"), "the user's disk image");
    EXPECT_TRUE(fs::exists(folder_of(other) / "mic.f32le.raw"));
}

TEST(DeferralNote, MinutesAndWork) {
    EXPECT_EQ(deferral_note(0, 37 * 60 + 30), "расшифровка идёт на маке: 37 мин записи, это примерно 9 мин работы");
    EXPECT_EQ(deferral_note(0, 90), "расшифровка идёт на маке: 1 мин записи, это примерно 1 мин работы");
    EXPECT_EQ(deferral_note(100, 50), "расшифровка идёт на маке: 1 мин записи, это примерно 1 мин работы");
    EXPECT_EQ(deferral_note(0, std::nullopt), "расшифровка у мака в очереди");
}

TEST(FolderName, ReadBackAsUtc) {
    struct Case { std::string name; std::uint64_t seconds; };
    for (const Case& c : std::vector<Case>{
             {"2025-03-07_09-05-00", 1741338300},
             {"2025-03-07_09-05", 1741338300},
             {"2025-03-07_09-05-00_extra", 1741338300},
             {"2025-02-30_09-05-00", 0},
             {"2025-03-07_24-00-00", 0},
             {"2025-03-07", 0},
             {"meeting", 0},
             {"1970-01-01_00-00-01", 1},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(started_at_from_folder_name(fs::path("/m") / c.name), c.seconds);
    }
    EXPECT_EQ(started_at_from_folder_name(recorder::folder_name(1741338300)), 1741338300u);
}

TEST(MeetingSummaryJson, KeysInOrderAndNullTitle) {
    MeetingSummary m{"1741338300", 1741338300, std::nullopt, "Речь", "[a] b"};
    EXPECT_EQ(m.to_json_value().dump(),
              R"({"id":"1741338300","started_at":1741338300,"title":null,"summary":"Речь","transcript":"[a] b"})");
    m.title = "Смета";
    EXPECT_EQ(m.to_json_value()["title"], "Смета");
}

}  // namespace
}  // namespace kv::processing
