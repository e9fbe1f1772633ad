// The recorder service against a stand-in capture, a scripted probe and a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "platform/fake/audio_fake.h"
#include "recorder/service.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::recorder;
using namespace std::chrono_literals;
using kv::testing::TempDir;
using Names = std::vector<std::string>;
using State = RecorderStatus::State;

namespace {

// What the stand-in capture is told to do, and what it saw.
struct Control {
    std::mutex m;
    std::condition_variable cv;
    int starts = 0;
    std::optional<std::string> fail_start, fail_finish;
    bool hold_finish = false;  // finish waits until the test releases it
    bool finishing = false;
    bool hold_start = false;   // a start waits until the test lets it go on
    bool starting = false;
    bool started_during_finish = false;
    std::atomic<std::uint64_t> frames{0};

    void release() {
        {
            std::lock_guard l(m);
            hold_finish = false;
        }
        cv.notify_all();
    }
    bool wait_finishing() {
        std::unique_lock l(m);
        return cv.wait_for(l, 30s, [&] { return finishing; });
    }
    void release_start() {
        {
            std::lock_guard l(m);
            hold_start = false;
        }
        cv.notify_all();
    }
    bool wait_starting() {
        std::unique_lock l(m);
        return cv.wait_for(l, 30s, [&] { return starting; });
    }
};

class FakeRecording final : public Recording {
public:
    FakeRecording(Meeting m, fs::path folder, std::shared_ptr<Control> c)
        : meeting_(std::move(m)), folder_(std::move(folder)), control_(std::move(c)) {}
    const Meeting& meeting() const override { return meeting_; }
    const fs::path& folder() const override { return folder_; }
    std::uint64_t max_frames() const override { return control_->frames.load(); }
    std::optional<std::string> problem() const override { return std::nullopt; }
    RecorderResult<Meeting> finish() override {
        std::unique_lock l(control_->m);
        control_->finishing = true;
        control_->cv.notify_all();
        control_->cv.wait(l, [&] { return !control_->hold_finish; });
        control_->finishing = false;
        if (control_->fail_finish) return std::unexpected(RecorderError::audio(*control_->fail_finish));
        Meeting done = meeting_;
        done.state = MeetingState::finished;
        done.finished_at = done.started_at + 60;
        return done;
    }

private:
    Meeting meeting_;
    fs::path folder_;
    std::shared_ptr<Control> control_;
};

StartCapture fake_capture(std::shared_ptr<Control> control) {
    return [control](const fs::path& recordings, Trigger trigger,
                     const CaptureConfig& config) -> RecorderResult<std::unique_ptr<Recording>> {
        std::unique_lock l(control->m);
        control->starting = true;
        control->cv.notify_all();
        control->cv.wait(l, [&] { return !control->hold_start; });
        control->starting = false;
        ++control->starts;
        if (control->finishing) control->started_during_finish = true;
        if (control->fail_start) return std::unexpected(RecorderError::audio(*control->fail_start));
        const auto n = static_cast<std::uint64_t>(control->starts);
        Meeting m{std::to_string(n), n, std::nullopt, std::move(trigger), MeetingState::recording, config.sample_rate,
                  {}, std::nullopt};
        return std::make_unique<FakeRecording>(std::move(m), recordings / ("m" + std::to_string(n)), control);
    };
}

struct ScriptedProbe final : MeetingProbe {
    std::mutex m;
    Names mics;
    int calls = 0;
    void set(Names n) {
        std::lock_guard l(m);
        mics = std::move(n);
    }
    Names mic_users() override {
        std::lock_guard l(m);
        ++calls;
        return mics;
    }
    Names meeting_apps() override { return meeting_apps_among(mic_users()); }
};

struct Fixture {
    TempDir dir;
    std::shared_ptr<Control> control = std::make_shared<Control>();
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    ScriptedProbe probe;
    std::shared_ptr<RecorderService> service;

    Fixture() {
        RecorderEnv env;
        env.capture = fake_capture(control);
        env.clock = [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
        env.times.step = 10ms;
        service = RecorderService::create(dir / "inbox", CaptureConfig{}, env);
    }
    fs::path inbox() const { return dir / "inbox"; }
    void advance(std::chrono::milliseconds d) { *ms += d.count(); }
    // One watch step with these microphone users, `after` past the previous one.
    void step(Names mics, std::chrono::milliseconds after = 3s) {
        advance(after);
        probe.set(std::move(mics));
        ASSERT_TRUE(service->watch_step(probe));
    }
    std::string status_json() { return json::to_compact(service->status().to_json()).value(); }
};

TEST(RecorderStatusJson, EachStateInItsCompactForm) {
    struct Case {
        RecorderStatus status;
        std::string json;
    };
    const Case cases[] = {
        {RecorderStatus::off(), R"({"state":"off"})"},
        {RecorderStatus::watching(), R"({"state":"watching"})"},
        {RecorderStatus::recording("/m/2026-01-02_03-04-05", 12.5, Trigger::meeting_app("zoom")),
         R"({"state":"recording","path":"/m/2026-01-02_03-04-05","seconds":12.5,"trigger":{"meeting-app":{"app":"zoom"}}})"},
        {RecorderStatus::recording("/m/x", 0, Trigger::manual()),
         R"({"state":"recording","path":"/m/x","seconds":0.0,"trigger":"manual"})"},
        {RecorderStatus::recording("/m/x", std::numeric_limits<double>::infinity(), Trigger::microphone_in_use()),
         R"({"state":"recording","path":"/m/x","seconds":null,"trigger":"microphone-in-use"})"},
        {RecorderStatus::broken("аудиоустройство: Connection refused"),
         R"({"state":"broken","reason":"аудиоустройство: звуковой сервер не отвечает — запустите PulseAudio или PipeWire с pipewire-pulse и начните запись снова"})"},
        {RecorderStatus::broken("каталог недоступен: No such file or directory (os error 2)"),
         R"({"state":"broken","reason":"каталог недоступен: файла нет"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json::to_compact(c.status.to_json()).value(), c.json);
    }
}

TEST(RecorderService, RecordNowTwiceKeepsTheRunningRecordingAndCountsItsSeconds) {
    Fixture f;
    EXPECT_EQ(f.service->status(), RecorderStatus::off());
    f.service->record_now();
    const std::string path = (f.inbox() / "m1").string();
    EXPECT_EQ(f.status_json(), R"({"state":"recording","path":")" + path + R"(","seconds":0.0,"trigger":"manual"})");
    f.control->frames = 24000;
    EXPECT_EQ(f.service->status().seconds, 0.5);
    f.service->record_now();
    EXPECT_EQ(f.control->starts, 1);
    EXPECT_EQ(f.service->status().path, path);
    EXPECT_TRUE(f.service->detector().manual);

    auto done = f.service->stop_recording();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, MeetingState::finished);
    EXPECT_EQ(f.status_json(), R"({"state":"watching"})");
    EXPECT_FALSE(f.service->detector().active);
    // Nothing runs: nothing returned, the status stays.
    EXPECT_EQ(f.service->stop_recording(), std::nullopt);
    EXPECT_EQ(f.status_json(), R"({"state":"watching"})");
}

TEST(RecorderService, RecordNowDuringAnAutomaticRecordingMakesItOneTheDetectorNeverStops) {
    Fixture f;
    f.step({});
    f.step({"zoom"});
    ASSERT_EQ(f.service->status().trigger, Trigger::meeting_app("zoom"));
    f.service->record_now();
    EXPECT_EQ(f.control->starts, 1);
    EXPECT_EQ(f.service->status().trigger, Trigger::meeting_app("zoom"));
    f.step({});
    f.step({}, 200s);
    EXPECT_EQ(f.service->status().state, State::recording);
    EXPECT_TRUE(f.service->recent_meetings().empty());
}

TEST(RecorderService, StopByHandWhileTheApplicationStaysStartsAgainAtTheNextStep) {
    Fixture f;
    f.step({});
    f.step({"teams", "chrome"});
    EXPECT_EQ(f.service->status().trigger, Trigger::meeting_app("teams"));
    ASSERT_TRUE(f.service->stop_recording());
    EXPECT_EQ(f.service->status(), RecorderStatus::watching());
    f.step({"teams", "chrome"});
    EXPECT_EQ(f.control->starts, 2);
    EXPECT_EQ(f.service->status().trigger, Trigger::meeting_app("teams"));
    EXPECT_EQ(f.service->status().path, (f.inbox() / "m2").string());
}

TEST(RecorderService, TheCapStopsAtTheFirstStepOfThreeWholeHours) {
    Fixture f;
    log::Capture logs;
    f.step({});
    f.step({"zoom"});
    f.step({"zoom"}, 10'799'900ms);  // 10799.9 s of capture
    EXPECT_EQ(f.service->status().state, State::recording);
    f.step({"zoom"}, 100ms);  // 10800 s
    EXPECT_EQ(f.service->status(), RecorderStatus::watching());
    ASSERT_EQ(f.service->recent_meetings().size(), 1u);
    EXPECT_EQ(logs.lines(kServiceTarget),
              (std::vector<log::Line>{{log::Level::Warn, std::string(kServiceTarget),
                                       "запись идёт дольше предела — останавливаю"}}));
    // The meeting goes on, but the detector was not told: nothing starts until it has stopped by itself.
    f.step({"zoom"});
    EXPECT_EQ(f.control->starts, 1);
    f.step({}, 90s);
    EXPECT_FALSE(f.service->detector().active);
    f.step({"zoom"});
    EXPECT_EQ(f.control->starts, 2);
}

TEST(RecorderService, AfterACapStopOfARecordingByHandOnlyAStopByHandFreesTheDetector) {
    Fixture f;
    log::Capture logs;
    f.step({});
    f.service->record_now();
    f.step({"zoom"}, 10'800s);
    EXPECT_EQ(f.service->status(), RecorderStatus::watching());
    f.step({"zoom"});
    f.step({"zoom"}, 1h);
    EXPECT_EQ(f.control->starts, 1);
    EXPECT_TRUE(f.service->detector().manual);
    // Nothing runs, yet the flags and instants are cleared.
    EXPECT_EQ(f.service->stop_recording(), std::nullopt);
    auto d = f.service->detector();
    EXPECT_FALSE(d.active || d.manual);
    EXPECT_EQ(d.last_seen, std::nullopt);
    f.step({"zoom"});
    EXPECT_EQ(f.control->starts, 2);
}

TEST(RecorderService, AStartDuringAFinishingStopWaitsUntilTheFinishIsRecorded) {
    Fixture f;
    f.service->record_now();
    f.control->frames = 96000;
    f.control->hold_finish = true;
    std::thread stopper([&] { (void)f.service->stop_recording(); });
    ASSERT_TRUE(f.control->wait_finishing());
    // While the finish runs the status still says recording, with no seconds.
    EXPECT_EQ(f.service->status(), RecorderStatus::recording((f.inbox() / "m1").string(), 0, Trigger::manual()));

    std::thread starter([&] { f.service->record_now(); });
    // Time for the start to arrive; had it not arrived yet, it would simply come after the finish.
    std::this_thread::sleep_for(200ms);
    f.control->release();
    stopper.join();
    starter.join();

    EXPECT_FALSE(f.control->started_during_finish);
    EXPECT_EQ(f.control->starts, 2);
    EXPECT_EQ(f.service->status().state, State::recording);
    EXPECT_EQ(f.service->status().path, (f.inbox() / "m2").string());
    ASSERT_EQ(f.service->recent_meetings().size(), 1u);
    EXPECT_EQ(f.service->recent_meetings()[0].id, "1");
}

TEST(RecorderService, TheRecentListKeepsTheNewestFifty) {
    Fixture f;
    for (int i = 0; i < 51; ++i) {
        f.service->record_now();
        ASSERT_TRUE(f.service->stop_recording());
    }
    auto recent = f.service->recent_meetings();
    ASSERT_EQ(recent.size(), kRecentLimit);
    EXPECT_EQ(recent.front().id, "51");
    EXPECT_EQ(recent.back().id, "2");
}

TEST(RecorderService, TheFolderChangesOnlyWhileNothingRecords) {
    Fixture f;
    f.service->record_now();
    auto refused = f.service->set_folder(f.dir / "other");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kBusyFolderText);
    EXPECT_EQ(f.service->folder(), f.inbox());
    EXPECT_FALSE(fs::exists(f.dir / "other"));
    ASSERT_TRUE(f.service->stop_recording());
    ASSERT_EQ(f.service->recent_meetings().size(), 1u);

    // The same folder again, with no crashed recording in it: the recent list starts empty.
    ASSERT_TRUE(f.service->set_folder(f.inbox()));
    EXPECT_TRUE(f.service->recent_meetings().empty());

    // A new folder brings the recordings a crash left in it.
    const fs::path moved = f.dir / "elsewhere" / "inbox";
    Meeting crashed{"1700000000", 1700000000, std::nullopt, Trigger::manual(), MeetingState::recording, 48000,
                    {{TrackKind::mic, "mic.f32le.raw", 1, "f32le", "", 0}}, std::nullopt};
    auto crashed_folder = create_meeting_folder(moved, crashed.started_at);
    ASSERT_TRUE(crashed_folder);
    ASSERT_TRUE(write_meeting(*crashed_folder, crashed));
    kv::testing::spit(raw_track_path(*crashed_folder, TrackKind::mic), std::string(8, '\0'));
    ASSERT_TRUE(f.service->set_folder(moved));
    EXPECT_EQ(f.service->folder(), moved);
    ASSERT_EQ(f.service->recent_meetings().size(), 1u);
    EXPECT_EQ(f.service->recent_meetings()[0].state, MeetingState::interrupted);

    // A folder that cannot be made changes nothing.
    kv::testing::spit(f.dir / "file", "x");
    auto failed = f.service->set_folder(f.dir / "file" / "inbox");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("каталог недоступен: ")) << failed.error();
    EXPECT_EQ(f.service->folder(), moved);
    EXPECT_EQ(f.service->recent_meetings().size(), 1u);
    f.service->record_now();
    EXPECT_EQ(f.service->status().path, (moved / "m2").string());
}

// One recorder per recordings folder: a second one there (another Korvane) repairs nothing, records nothing and
// says why, until the first lets go of the folder.
TEST(RecorderService, ASecondRecorderOfTheFolderLeavesTheRunningRecordingAlone) {
    Fixture f;
    f.service->record_now();
    ASSERT_EQ(f.service->status().state, State::recording);
    // The record of the running recording, as the capture keeps it on disk.
    Meeting live{"1700000000", 1700000000, std::nullopt, Trigger::manual(), MeetingState::recording, 48000,
                 {{TrackKind::mic, "mic.f32le.raw", 1, "f32le", "", 0}}, std::nullopt};
    auto live_folder = create_meeting_folder(f.inbox(), live.started_at);
    ASSERT_TRUE(live_folder);
    ASSERT_TRUE(write_meeting(*live_folder, live));
    kv::testing::spit(raw_track_path(*live_folder, TrackKind::mic), std::string(8, '\0'));
    const std::string record = kv::testing::slurp(*live_folder / "meeting.json");

    RecorderEnv env;
    env.capture = fake_capture(f.control);
    auto second = RecorderService::create(f.inbox(), CaptureConfig{}, env);
    EXPECT_TRUE(second->recent_meetings().empty());
    EXPECT_EQ(kv::testing::slurp(*live_folder / "meeting.json"), record);
    const std::string taken = R"({"state":"broken","reason":")" + std::string(kFolderTakenText) + R"("})";
    EXPECT_EQ(json::to_compact(second->status().to_json()).value(), taken);
    second->record_now();
    EXPECT_EQ(f.control->starts, 1);
    EXPECT_EQ(json::to_compact(second->status().to_json()).value(), taken);

    // Nor can another recorder move onto the folder.
    auto elsewhere = RecorderService::create(f.dir / "elsewhere", CaptureConfig{}, env);
    auto moved = elsewhere->set_folder(f.inbox());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), kFolderTakenText);
    EXPECT_EQ(elsewhere->folder(), f.dir / "elsewhere");

    // The first ends without stopping, as a crash would: the second takes over, recovering what it left.
    f.service.reset();
    second->record_now();
    EXPECT_EQ(f.control->starts, 2);
    EXPECT_EQ(second->status().state, State::recording);
    ASSERT_EQ(second->recent_meetings().size(), 1u);
    EXPECT_EQ(second->recent_meetings()[0].state, MeetingState::interrupted);
    EXPECT_EQ(read_meeting(*live_folder).value().state, MeetingState::interrupted);
}

TEST(RecorderService, AFailedStartIsBrokenAndRetriedAtTheNextStep) {
    Fixture f;
    f.control->fail_start = "не удалось открыть устройство";
    f.step({});
    f.step({"zoom"});
    EXPECT_EQ(f.status_json(), R"({"state":"broken","reason":"аудиоустройство: не удалось открыть устройство"})");
    EXPECT_FALSE(f.service->detector().active);
    f.control->fail_start.reset();
    f.step({"zoom"});
    EXPECT_EQ(f.control->starts, 2);
    EXPECT_EQ(f.service->status().state, State::recording);
}

// A start the sound server refuses never recorded: no meeting folder, nothing listed then or after the next start,
// so nothing «оборвалась» and nothing counted. A record an older start left with no track goes the same way.
TEST(RecorderService, AStartWithoutASoundServerLeavesNoMeeting) {
    TempDir dir;
    auto fake = std::make_shared<platform::fake::FakeAudio>();
    fake->set_devices(std::unexpected(platform::audio::Error{"Connection refused"}));
    RecorderEnv env;
    env.capture = capture_from(fake);
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "inbox")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    {
        auto service = RecorderService::create(dir / "inbox", CaptureConfig{}, env);
        for (int press = 0; press < 3; ++press) service->record_now();
        EXPECT_EQ(service->status().state, State::broken);
        EXPECT_TRUE(service->recent_meetings().empty());
        EXPECT_EQ(entries(), (std::vector<std::string>{std::string(kFolderLockName)}));
    }
    // What an older start left: a record with no track; and one cut off with its raw track, which is kept.
    Meeting left{"100", 100, std::nullopt, {}, MeetingState::recording, 48000, {}, {}};
    ASSERT_TRUE(files::create_dirs(dir / "inbox" / folder_name(100)));
    ASSERT_TRUE(write_meeting(dir / "inbox" / folder_name(100), left));
    Meeting cut{"200", 200, std::nullopt, {}, MeetingState::recording, 48000, {}, {}};
    ASSERT_TRUE(files::create_dirs(dir / "inbox" / folder_name(200)));
    ASSERT_TRUE(write_meeting(dir / "inbox" / folder_name(200), cut));
    kv::testing::spit(raw_track_path(dir / "inbox" / folder_name(200), TrackKind::mic), std::string(8, '\0'));

    auto next = RecorderService::create(dir / "inbox", CaptureConfig{}, env);
    next->record_now();
    ASSERT_EQ(next->recent_meetings().size(), 1u);
    EXPECT_EQ(next->recent_meetings()[0].id, "200");
    EXPECT_EQ(next->recent_meetings()[0].state, MeetingState::interrupted);
    EXPECT_EQ(entries(), (std::vector<std::string>{std::string(kFolderLockName), folder_name(200)}));
}

TEST(RecorderService, AFailedFinishIsBrokenAndNotListed) {
    Fixture f;
    f.service->record_now();
    f.control->fail_finish = "поток потерян";
    EXPECT_EQ(f.service->stop_recording(), std::nullopt);
    EXPECT_EQ(f.service->status(), RecorderStatus::broken("аудиоустройство: поток потерян"));
    EXPECT_TRUE(f.service->recent_meetings().empty());
    // Broken is not final.
    f.control->fail_finish.reset();
    f.service->record_now();
    EXPECT_EQ(f.service->status().state, State::recording);
}

TEST(RecorderService, ShutdownFinishesTheRecordingAndEndsTheWatch) {
    Fixture f;
    f.service->record_now();
    f.service->shutdown();
    EXPECT_EQ(f.service->status(), RecorderStatus::off());
    EXPECT_EQ(f.service->recent_meetings().size(), 1u);
    EXPECT_FALSE(f.service->watch_step(f.probe));
    EXPECT_EQ(f.probe.calls, 0);
    // The application is quitting: a start asked for now would outlive it.
    f.service->record_now();
    EXPECT_EQ(f.control->starts, 1);
    EXPECT_EQ(f.service->status(), RecorderStatus::off());
}

TEST(RecorderService, TheWatchThreadStepsUntilShutdown) {
    struct CountingProbe final : MeetingProbe {
        std::shared_ptr<std::atomic<int>> calls;
        Names mic_users() override {
            ++*calls;
            return {};
        }
        Names meeting_apps() override { return {}; }
    };
    Fixture f;
    LongThreads threads;
    auto probe = std::make_unique<CountingProbe>();
    auto calls = probe->calls = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(f.service->start_watching(std::move(probe), threads));
    EXPECT_EQ(f.service->status(), RecorderStatus::watching());
    // Steps follow one another on their own.
    for (int i = 0; i < 3000 && *calls < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(*calls, 4);
    f.service->shutdown();
    EXPECT_EQ(f.service->status(), RecorderStatus::off());
    // It ends at its next check, with no one joining it.
    for (int i = 0; i < 3000 && threads.running() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threads.running(), 0u);
}

// A sound server that takes its whole limit to answer (or is not there) holds up only the watch: the interface's
// status read, which runs on its main thread, and a recording by hand go on meanwhile.
TEST(RecorderService, AStepWaitingForTheSoundServerHoldsNoStatusRead) {
    struct SlowProbe final : MeetingProbe {
        std::promise<void> asked;
        std::shared_future<void> answer;
        Names mic_users() override { return {}; }
        Names meeting_apps() override {
            asked.set_value();
            answer.wait();
            return {};
        }
    };
    Fixture f;
    std::promise<void> answer;
    SlowProbe probe;
    probe.answer = answer.get_future().share();
    auto asked = probe.asked.get_future();
    std::thread step([&] { (void)f.service->watch_step(probe); });
    asked.wait();
    auto read = std::async(std::launch::async, [&] {
        f.service->record_now();
        return f.service->status().state;
    });
    bool answered = read.wait_for(30s) == std::future_status::ready;
    answer.set_value();
    step.join();
    ASSERT_TRUE(answered) << "the status read waited for the sound server";
    EXPECT_EQ(read.get(), State::recording);
}

// A sound server that takes a start's connection and does not answer it holds up only that start: the interface's
// status read (on its main thread) goes on meanwhile, and the folder stays as it is until the start is decided.
TEST(RecorderService, AStartWaitingForTheSoundServerHoldsNoStatusRead) {
    struct SilentServer final : platform::audio::AudioSystem {
        std::promise<void> asked;
        std::shared_future<void> answer;
        platform::audio::Result<platform::audio::Devices> default_devices() override {
            asked.set_value();
            answer.wait();
            return std::unexpected(platform::audio::Error{"Timeout"});
        }
        platform::audio::Result<std::unique_ptr<platform::audio::CaptureStream>> open_capture(
            platform::audio::Direction, std::uint16_t, std::uint32_t) override {
            return std::unexpected(platform::audio::Error{"Timeout"});
        }
        platform::audio::Result<std::unique_ptr<platform::audio::SilenceStream>> open_silence(std::uint32_t) override {
            return std::unexpected(platform::audio::Error{"Timeout"});
        }
    };
    TempDir dir;
    auto server = std::make_shared<SilentServer>();
    std::promise<void> answer;
    server->answer = answer.get_future().share();
    auto asked = server->asked.get_future();
    RecorderEnv env;
    env.capture = capture_from(server);
    auto service = RecorderService::create(dir / "inbox", CaptureConfig{}, env);

    std::thread starter([&] { service->record_now(); });
    asked.wait();
    auto read = std::async(std::launch::async, [&] {
        auto status = service->status();
        return std::make_pair(status, service->set_folder(dir / "other"));
    });
    bool answered = read.wait_for(30s) == std::future_status::ready;
    answer.set_value();
    starter.join();
    ASSERT_TRUE(answered) << "the status read waited for the sound server";
    auto [during, moved] = read.get();
    EXPECT_EQ(during, RecorderStatus::off());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), kBusyFolderText);
    EXPECT_EQ(service->folder(), dir / "inbox");
    EXPECT_EQ(service->status(), RecorderStatus::broken("аудиоустройство: Timeout"));
}

// A stop by hand or a quit that comes while a start waits for the sound server ends the recording that start
// makes, once it is made: none is left running unseen.
TEST(RecorderService, AStopDuringAStartEndsTheRecordingItMakes) {
    struct Case {
        const char* name;
        std::function<void(RecorderService&)> stop;
        RecorderStatus after;
    };
    const Case cases[] = {
        {"stop by hand", [](RecorderService& s) { (void)s.stop_recording(); }, RecorderStatus::watching()},
        {"quit", [](RecorderService& s) { s.shutdown(); }, RecorderStatus::off()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.control->hold_start = true;
        std::thread starter([&] { f.service->record_now(); });
        ASSERT_TRUE(f.control->wait_starting());
        std::thread stopper([&] { c.stop(*f.service); });
        // Time for the stop to arrive; had it not arrived yet, it would simply come after the start.
        std::this_thread::sleep_for(200ms);
        f.control->release_start();
        starter.join();
        stopper.join();
        EXPECT_EQ(f.control->starts, 1);
        EXPECT_EQ(f.service->status(), c.after);
        ASSERT_EQ(f.service->recent_meetings().size(), 1u);
        EXPECT_EQ(f.service->recent_meetings()[0].state, MeetingState::finished);
    }
}

}  // namespace
