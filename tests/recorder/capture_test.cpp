#include "recorder/capture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/log.h"
#include "platform/fake/audio_fake.h"
#include "testing/testing.h"

using namespace kv::recorder;
using namespace std::chrono_literals;
namespace audio = kv::platform::audio;
using kv::platform::fake::FakeAudio;
using kv::platform::fake::FakeCapture;
using kv::platform::fake::FakePacket;
using kv::platform::fake::FakeStep;
using kv::platform::fake::FakeTrack;
using kv::testing::slurp;
using kv::testing::spit;
using kv::testing::TempDir;

namespace {

// `frames` frames of `channels` samples, each sample holding `value`.
std::string frames_of(std::uint64_t frames, std::uint16_t channels, float value) {
    std::string out(frames * channels * 4, '\0');
    for (std::size_t i = 0; i < frames * channels; ++i) std::memcpy(out.data() + i * 4, &value, 4);
    return out;
}

FakeStep packet(std::uint64_t position, std::uint64_t frames, std::uint16_t channels, float value = 0.5f) {
    return FakePacket{position, frames_of(frames, channels, value)};
}

// Plays its script and then raises the stop flag, so the loop ends once everything was read.
class StoppingStream final : public audio::CaptureStream {
public:
    StoppingStream(std::vector<FakeStep> steps, std::uint16_t channels, std::atomic<bool>& stop)
        : inner_(std::move(steps), channels), stop_(stop) {}
    audio::Result<bool> wait(std::chrono::milliseconds t) override {
        auto r = inner_.wait(t);
        if (r && !*r) stop_ = true;
        return r;
    }
    audio::Result<audio::Packet> read(std::string& out) override { return inner_.read(out); }
    audio::Result<void> stop() override { return inner_.stop(); }
    bool stopped() const { return inner_.stopped(); }

private:
    FakeCapture inner_;
    std::atomic<bool>& stop_;
};

CaptureEnv env_with(std::shared_ptr<FakeAudio> fake, std::vector<Meeting>* versions = nullptr) {
    CaptureEnv env;
    env.audio = std::move(fake);
    if (versions) env.on_written = [versions](const Meeting& m) { versions->push_back(m); };
    return env;
}

std::uintmax_t size_of(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

}  // namespace

TEST(PacketLoop, GapsAreFilledWithZeroFramesUpToOneMinute) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> packets;  // position, frames
        std::uint64_t zeros_before_second;                              // zero frames between packets 1 and 2
    };
    const Case cases[] = {
        {"first packet far ahead fills nothing", {{123456, 10}, {123466, 10}}, 0},
        {"gap of 240000 frames", {{0, 10}, {240010, 10}}, 240000},
        {"gap of 4800000 frames is capped", {{0, 10}, {4800010, 10}}, kMaxGapFrames},
        {"position at the expected one", {{0, 10}, {10, 10}}, 0},
        {"position before the expected one", {{0, 10}, {3, 10}}, 0},
        {"an empty packet still moves the timeline", {{0, 10}, {50, 0}, {50, 10}}, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto counter = std::make_shared<FrameCounter>(0);
        auto writer = TrackWriter::create(dir / "t.raw", 1, 48000, counter);
        ASSERT_TRUE(writer);
        std::vector<FakeStep> steps;
        float value = 1;
        for (auto [pos, n] : c.packets) steps.push_back(packet(pos, n, 1, value++));
        std::atomic<bool> stop{false};
        StoppingStream stream(steps, 1, stop);
        auto r = run_packet_loop(stream, *writer, 1, stop);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(stream.stopped());

        std::uint64_t data_frames = 0;
        for (auto [pos, n] : c.packets) data_frames += n;
        const std::uint64_t total = data_frames + c.zeros_before_second;
        EXPECT_EQ(counter->load(), total);
        const std::string bytes = slurp(dir / "t.raw");
        ASSERT_EQ(bytes.size(), total * 4);
        // The first packet, then the zeros, then the rest as delivered.
        EXPECT_EQ(bytes.substr(0, 40), frames_of(10, 1, 1));
        EXPECT_EQ(bytes.substr(40, c.zeros_before_second * 4), std::string(c.zeros_before_second * 4, '\0'));
        EXPECT_EQ(bytes.substr(bytes.size() - 40), frames_of(10, 1, value - 1));
    }
}

TEST(PacketLoop, AFailedReadEndsTheTrackAndKeepsWhatWasWritten) {
    TempDir dir;
    auto counter = std::make_shared<FrameCounter>(0);
    std::atomic<bool> stop{false};
    {
        auto writer = TrackWriter::create(dir / "t.raw", 2, 48000, counter);
        ASSERT_TRUE(writer);
        StoppingStream stream({packet(0, 100, 2), audio::Error{"устройство пропало"}}, 2, stop);
        auto r = run_packet_loop(stream, *writer, 2, stop);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "аудиоустройство: устройство пропало");
    }
    EXPECT_EQ(counter->load(), 100u);
    EXPECT_EQ(size_of(dir / "t.raw"), 100u * 2 * 4);
}

TEST(TrackWriter, HandsBytesOverEveryQuarterSecondAndCountsFrames) {
    TempDir dir;
    auto counter = std::make_shared<FrameCounter>(0);
    // One channel at 1000 Hz: a quarter of a second is 1000 bytes.
    auto w = TrackWriter::create(dir / "t.raw", 1, 1000, counter);
    ASSERT_TRUE(w);
    const std::string block(400, 'a');
    ASSERT_TRUE(w->write(block));
    ASSERT_TRUE(w->write(block));
    EXPECT_EQ(size_of(dir / "t.raw"), 0u);
    EXPECT_EQ(counter->load(), 200u);
    ASSERT_TRUE(w->write(block));
    EXPECT_EQ(size_of(dir / "t.raw"), 1200u);
    // A block larger than the buffer goes to the file at once.
    ASSERT_TRUE(w->write(std::string(TrackWriter::kBufferBytes + 4, 'b')));
    EXPECT_EQ(size_of(dir / "t.raw"), 1200u + TrackWriter::kBufferBytes + 4);
    ASSERT_TRUE(w->write(block));
    ASSERT_TRUE(w->finish());
    EXPECT_EQ(size_of(dir / "t.raw"), 1600u + TrackWriter::kBufferBytes + 4);
    EXPECT_EQ(counter->load(), (1600u + TrackWriter::kBufferBytes + 4) / 4);

    EXPECT_FALSE(TrackWriter::create(dir / "missing/t.raw", 1, 1000, counter));
}

TEST(CaptureSession, RecordsBothTracksThroughThreeVersionsOfTheRecord) {
    TempDir dir;
    auto fake = std::make_shared<FakeAudio>();
    fake->script(audio::Direction::output, FakeTrack{{}, {packet(0, 480, 2), packet(480, 480, 2), packet(2000, 100, 2)}});
    fake->script(audio::Direction::input, FakeTrack{{}, {packet(7, 300, 1)}});
    std::vector<Meeting> versions;
    auto s = CaptureSession::start(dir / "inbox", Trigger::meeting_app("zoom"), CaptureConfig{}, env_with(fake, &versions));
    ASSERT_TRUE(s) << s.error().message();
    const auto folder = s->folder();
    EXPECT_EQ(folder.parent_path(), dir / "inbox");
    ASSERT_TRUE(fake->wait_played(2, 20s));
    // The silence has a thread of its own: a finish before its first fill would count none.
    ASSERT_TRUE(fake->wait_silence_fed(20s));
    EXPECT_EQ(s->max_frames(), 480u + 480u + 1040u + 100u);
    EXPECT_EQ(s->problem(), std::nullopt);
    auto done = std::move(*s).finish();
    ASSERT_TRUE(done) << done.error().message();

    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[0].state, MeetingState::recording);
    EXPECT_TRUE(versions[0].tracks.empty());
    EXPECT_EQ(versions[0].finished_at, std::nullopt);
    EXPECT_EQ(folder.filename().string(), folder_name(versions[0].started_at));
    EXPECT_EQ(versions[0].id, std::to_string(versions[0].started_at));
    EXPECT_EQ(versions[1].tracks,
              (std::vector<TrackInfo>{{TrackKind::system, "system.f32le.raw", 2, "f32le", "Динамики", 0},
                                      {TrackKind::mic, "mic.f32le.raw", 1, "f32le", "Микрофон", 0}}));
    EXPECT_EQ(versions[1].state, MeetingState::recording);
    EXPECT_EQ(versions[2], *done);
    EXPECT_EQ(done->state, MeetingState::finished);
    EXPECT_TRUE(done->finished_at.has_value());
    EXPECT_EQ(done->trigger, Trigger::meeting_app("zoom"));
    EXPECT_EQ(done->tracks.at(0).frames, 2100u);
    EXPECT_EQ(done->tracks.at(1).frames, 300u);
    for (const TrackInfo& t : done->tracks) EXPECT_EQ(size_of(folder / t.file), t.frames * t.channels * 4) << t.file;
    EXPECT_EQ(read_meeting(folder).value(), *done);

    auto names = fake->openers();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"recorder-mic", "recorder-silenc", "recorder-system"}));
    EXPECT_GT(fake->silence_fills(), 0u);
    EXPECT_EQ(fake->stops(), 2u);
}

TEST(CaptureSession, NoMicrophoneMeansNoMicFileAndAnUnknownDevice) {
    TempDir dir;
    auto fake = std::make_shared<FakeAudio>();
    fake->set_devices(audio::Devices{"Динамики", std::nullopt});
    fake->script(audio::Direction::output, FakeTrack{{}, {packet(0, 480, 2)}});
    fake->script(audio::Direction::input, FakeTrack{audio::Error{"микрофона нет"}, {}});
    auto s = CaptureSession::start(dir.path(), Trigger::manual(), CaptureConfig{}, env_with(fake));
    ASSERT_TRUE(s);
    ASSERT_TRUE(fake->wait_played(1, 20s));
    const auto folder = s->folder();
    auto done = std::move(*s).finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->tracks.at(1), (TrackInfo{TrackKind::mic, "mic.f32le.raw", 1, "f32le", "неизвестно", 0}));
    EXPECT_FALSE(std::filesystem::exists(folder / "mic.f32le.raw"));
    EXPECT_EQ(done->tracks.at(0).frames, 480u);
}

TEST(CaptureSession, ASystemTrackThatCannotOpenIsReportedAndTheFinishStillWorks) {
    TempDir dir;
    auto fake = std::make_shared<FakeAudio>();
    fake->script(audio::Direction::output, FakeTrack{audio::Error{"Timeout"}, {}});
    fake->script(audio::Direction::input, FakeTrack{{}, {packet(0, 10, 1)}});
    auto s = CaptureSession::start(dir.path(), Trigger::manual(), CaptureConfig{}, env_with(fake));
    ASSERT_TRUE(s);
    ASSERT_TRUE(fake->wait_played(1, 20s));
    // The system thread ended with its error long before the finish.
    for (int i = 0; i < 2000 && !s->problem(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(s->problem(), "системный звук не записывается: аудиоустройство: Timeout");
    auto done = std::move(*s).finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, MeetingState::finished);
    EXPECT_EQ(done->tracks.at(0).frames, 0u);
    EXPECT_EQ(done->tracks.at(1).frames, 10u);
}

TEST(CaptureSession, WithoutASoundServerTheStartFailsAndLeavesNothing) {
    TempDir dir;
    auto fake = std::make_shared<FakeAudio>();
    fake->set_devices(std::unexpected(audio::Error{"Connection refused"}));
    std::vector<Meeting> versions;
    auto s = CaptureSession::start(dir / "inbox", Trigger::manual(), CaptureConfig{}, env_with(fake, &versions));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "аудиоустройство: Connection refused");
    EXPECT_TRUE(versions.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "inbox"));
    EXPECT_TRUE(fake->openers().empty());

    spit(dir / "blocked", "");
    auto io = CaptureSession::start(dir / "blocked", Trigger::manual(), CaptureConfig{},
                                    env_with(std::make_shared<FakeAudio>()));
    ASSERT_FALSE(io);
    EXPECT_TRUE(io.error().message().starts_with("не создать каталог записи: ")) << io.error().message();
}

TEST(CaptureSession, AStartInASecondThatAlreadyHasARecordingTakesTheNextSecond) {
    TempDir dir;
    auto fake = std::make_shared<FakeAudio>();
    using std::chrono::system_clock;
    const system_clock::time_point base(std::chrono::seconds(1000));
    std::vector<system_clock::time_point> times{base + 200ms, base + 700ms, base + 1100ms};
    std::size_t next = 0;
    auto env = env_with(fake);
    env.now = [&] { return times[std::min(next++, times.size() - 1)]; };
    const auto taken = dir / folder_name(1000);
    spit(taken / "meeting.json", "{}");
    spit(taken / "system.f32le.raw", "old");
    auto s = CaptureSession::start(dir.path(), Trigger::manual(), CaptureConfig{}, env);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->meeting().started_at, 1001u);
    EXPECT_EQ(s->folder(), dir / folder_name(1001));
    auto done = std::move(*s).finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(slurp(taken / "system.f32le.raw"), "old");
    EXPECT_EQ(slurp(taken / "meeting.json"), "{}");

    // A folder of that second without a record is simply used.
    std::filesystem::create_directories(dir / folder_name(2000));
    times = {system_clock::time_point(std::chrono::seconds(2000))};
    next = 0;
    auto again = CaptureSession::start(dir.path(), Trigger::manual(), CaptureConfig{}, env);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->folder(), dir / folder_name(2000));
}

TEST(CaptureSession, StopRightAfterStartLeavesWholeFrames) {
    TempDir dir;
    auto fake = std::make_shared<FakeAudio>();
    std::vector<FakeStep> many;
    for (int i = 0; i < 200; ++i) many.push_back(packet(static_cast<std::uint64_t>(i) * 480, 480, 2));
    fake->script(audio::Direction::output, FakeTrack{{}, many});
    fake->script(audio::Direction::input, FakeTrack{{}, {packet(0, 480, 1)}});
    auto s = CaptureSession::start(dir.path(), Trigger::manual(), CaptureConfig{}, env_with(fake));
    ASSERT_TRUE(s);
    const auto folder = s->folder();
    auto done = std::move(*s).finish();
    ASSERT_TRUE(done);
    for (const TrackInfo& t : done->tracks) {
        ASSERT_TRUE(std::filesystem::exists(folder / t.file)) << t.file;
        EXPECT_EQ(size_of(folder / t.file), t.frames * t.channels * 4) << t.file;
    }
}

TEST(CaptureSession, AFailingKeepAliveWarnsAndTheRecordingGoesOn) {
    kv::log::Capture logs;
    TempDir dir;
    auto fake = std::make_shared<FakeAudio>();
    fake->set_silence_error(audio::Error{"Access denied"});
    fake->script(audio::Direction::output, FakeTrack{{}, {packet(0, 48, 2)}});
    fake->script(audio::Direction::input, FakeTrack{{}, {packet(0, 48, 1)}});
    auto s = CaptureSession::start(dir.path(), Trigger::manual(), CaptureConfig{}, env_with(fake));
    ASSERT_TRUE(s);
    ASSERT_TRUE(fake->wait_played(2, 20s));
    // The keep-alive thread may not have tried its first fill yet; a finish before that would stop it quietly.
    ASSERT_TRUE(kv::testing::eventually([&] { return !logs.lines().empty(); }));
    auto done = std::move(*s).finish();  // joins the keep-alive too
    ASSERT_TRUE(done);
    EXPECT_EQ(done->tracks.at(0).frames, 48u);
    EXPECT_EQ(logs.lines(),
              (std::vector<kv::log::Line>{{kv::log::Level::Warn, "korvane_recorder::capture::platform",
                                           "keep-alive тишины остановился: аудиоустройство: Access denied"}}));
}
