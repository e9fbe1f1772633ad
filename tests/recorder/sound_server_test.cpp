// Capture against the real sound server: the PulseAudio daemon of scripts/with-services, and, through
// scripts/with-pipewire, PipeWire's PulseAudio server. Both offer null sinks "spk" and "micsink" and a source "mic"
// fed from micsink's monitor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <sstream>

#include "base/process.h"
#include "recorder/capture.h"
#include "recorder/service.h"
#include "sound_server.h"
#include "testing/testing.h"

using namespace kv::recorder;
using namespace std::chrono_literals;
using kv::testing::slurp;
using kv::testing::spit;
using kv::testing::TempDir;
using kv::testing::eventually;
using kv::testing::pactl;
using kv::testing::play;
using kv::testing::playing;
using kv::testing::test_daemon_missing;
using kv::testing::tone_wav;

namespace {

// Channel 0 of a raw float track.
std::vector<float> first_channel(const std::string& bytes, std::uint16_t channels) {
    std::vector<float> out(bytes.size() / 4 / channels);
    for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(&out[i], bytes.data() + i * channels * 4, 4);
    return out;
}

// Power of one frequency (Goertzel), per sample.
double power_at(const std::vector<float>& x, double freq, double rate) {
    const double k = 2 * std::cos(2 * std::numbers::pi * freq / rate);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(x.size() * x.size());
}

double rms(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x) sum += double{v} * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

// The "Description:" of the device named `name` in `pactl list sinks|sources`.
std::string description_of(const std::string& kind, const std::string& name) {
    const std::string text = pactl({"list", kind});
    std::size_t at = text.find("Name: " + name + "\n");
    if (at == std::string::npos) return {};
    std::size_t d = text.find("Description: ", at);
    if (d == std::string::npos) return {};
    d += 13;
    return text.substr(d, text.find('\n', d) - d);
}

class SoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto missing = test_daemon_missing()) {
            if (std::getenv("KV_SOUND_SERVER")) FAIL() << "the sound server does not answer: " << *missing;
            GTEST_SKIP() << "skipped: " << *missing;
        }
    }
};

}  // namespace

TEST_F(SoundServer, RecordsEachToneInItsOwnTrack) {
    TempDir dir;
    spit(dir / "system.wav", tone_wav(440, 30, 0.5));
    spit(dir / "mic.wav", tone_wav(1000, 30, 0.5));
    auto system_tone = play("spk", (dir / "system.wav").string());
    auto mic_tone = play("micsink", (dir / "mic.wav").string());
    ASSERT_TRUE(system_tone && mic_tone) << "paplay did not start";
    for (int i = 0; i < 400 && !(playing(system_tone->pid()) && playing(mic_tone->pid())); ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(playing(system_tone->pid()) && playing(mic_tone->pid())) << "paplay never started playing";

    std::vector<Meeting> versions;
    CaptureEnv env;
    env.on_written = [&](const Meeting& m) { versions.push_back(m); };
    auto s = CaptureSession::start(dir / "inbox", Trigger::manual(), CaptureConfig{}, env);
    ASSERT_TRUE(s) << s.error().message();
    const auto folder = s->folder();
    // Two seconds of both tracks, however long the loaded machine takes to deliver them.
    auto frames_of = [&](std::size_t i) { return s->tracks()[i].frames->load(); };
    for (int i = 0; i < 1200 && (frames_of(0) < 96000 || frames_of(1) < 96000); ++i) {
        if (s->problem()) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(s->problem(), std::nullopt);
    auto done = std::move(*s).finish();
    ASSERT_TRUE(done) << done.error().message();
    system_tone->kill();
    mic_tone->kill();

    ASSERT_EQ(versions.size(), 3u);
    EXPECT_TRUE(versions[0].tracks.empty());
    EXPECT_EQ(versions[0].state, MeetingState::recording);
    ASSERT_EQ(versions[1].tracks.size(), 2u);
    EXPECT_EQ(versions[1].tracks[0].frames, 0u);
    EXPECT_EQ(versions[2], *done);
    EXPECT_EQ(read_meeting(folder).value(), *done);
    EXPECT_EQ(done->state, MeetingState::finished);

    const TrackInfo& sys = done->tracks.at(0);
    const TrackInfo& mic = done->tracks.at(1);
    EXPECT_EQ(sys.device, description_of("sinks", "spk"));
    EXPECT_EQ(mic.device, description_of("sources", "mic"));
    EXPECT_FALSE(sys.device.starts_with("Monitor of"));
    EXPECT_NE(sys.device, "неизвестно");
    EXPECT_NE(mic.device, "неизвестно");
    if (std::getenv("KV_SOUND_SERVER")) {
        EXPECT_EQ(sys.device, "Speakers");
        EXPECT_EQ(mic.device, "Microphone");
    }

    for (const TrackInfo& t : done->tracks) {
        SCOPED_TRACE(t.file);
        EXPECT_GE(t.frames, 96000u);
        EXPECT_EQ(std::filesystem::file_size(folder / t.file), t.frames * t.channels * 4);
    }
    const auto system_samples = first_channel(slurp(folder / sys.file), sys.channels);
    const auto mic_samples = first_channel(slurp(folder / mic.file), mic.channels);
    // The tone of 0.5 is about 0.35 RMS wherever it was captured.
    EXPECT_GT(rms(system_samples), 0.1);
    EXPECT_GT(rms(mic_samples), 0.1);
    EXPECT_GT(power_at(system_samples, 440, 48000), 100 * power_at(system_samples, 1000, 48000));
    EXPECT_GT(power_at(mic_samples, 1000, 48000), 100 * power_at(mic_samples, 440, 48000));
}

TEST_F(SoundServer, NamesTheDefaultDevicesByTheirDescriptions) {
    auto devices = kv::platform::audio::system_audio()->default_devices();
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->output, description_of("sinks", "spk"));
    EXPECT_EQ(devices->input, description_of("sources", "mic"));
}

TEST_F(SoundServer, AMonitorAsTheDefaultSourceMeansNoMicrophone) {
    // Changing the default source would disturb other tests recording from the shared daemon at the same time.
    if (!std::getenv("KV_SOUND_SERVER")) GTEST_SKIP() << "skipped: runs on the private server of scripts/with-pipewire";
    pactl({"set-default-source", "micsink.monitor"});
    for (int i = 0; i < 200 && pactl({"get-default-source"}) != "micsink.monitor\n"; ++i) std::this_thread::sleep_for(25ms);
    TempDir dir;
    auto s = CaptureSession::start(dir.path(), Trigger::manual(), CaptureConfig{});
    std::optional<Meeting> done;
    if (s) {
        for (int i = 0; i < 400 && s->tracks()[1].health->phase.load() == TrackHealth::Phase::opening; ++i)
            std::this_thread::sleep_for(25ms);
        const auto folder = s->folder();
        auto finished = std::move(*s).finish();
        if (finished) done = *finished;
        EXPECT_FALSE(std::filesystem::exists(folder / "mic.f32le.raw"));
    }
    pactl({"set-default-source", "mic"});
    for (int i = 0; i < 200 && pactl({"get-default-source"}) != "mic\n"; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->tracks.at(1).device, "неизвестно");
    EXPECT_EQ(done->tracks.at(1).frames, 0u);
}

// No server at the address, or an address that does not read: the start fails at once, saying which.
TEST(SoundServerAbsent, AStartWithoutAServerFailsAtOnce) {
    TempDir dir;
    const std::string unreadable =
        "аудиоустройство: адрес звукового сервера не читается — проверьте переменную PULSE_SERVER (пустая тоже не "
        "годится) и строку default-server в client.conf";
    const std::pair<std::string, std::string> rows[] = {
        {"unix:" + (dir / "no-such-socket").string(), "аудиоустройство: Connection refused"},
        {"", unreadable},
    };
    for (const auto& [address, text] : rows) {
        SCOPED_TRACE("PULSE_SERVER=" + address);
        kv::testing::EnvGuard server("PULSE_SERVER", address);
        auto s = CaptureSession::start(dir / "inbox", Trigger::manual(), CaptureConfig{});
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), text);
    }
}

namespace {

// The system probe, counting its steps.
struct CountedProbe final : MeetingProbe {
    std::unique_ptr<MeetingProbe> real = make_system_probe();
    std::shared_ptr<std::atomic<int>> steps = std::make_shared<std::atomic<int>>(0);

    std::vector<std::string> meeting_apps() override { return real->meeting_apps(); }
    std::vector<std::string> mic_users() override {
        ++*steps;
        return real->mic_users();
    }
};

// A PulseAudio daemon of one test alone, with the devices of the shared one. A program recording on the shared
// daemon would be seen by every Korvane that other tests run at the same time.
struct PrivateDaemon {
    TempDir dir;
    std::string server = "unix:" + (dir / "native").string();
    std::optional<kv::process::Child> daemon;

    kv::process::Command command(std::string program) const {
        kv::process::Command cmd(std::move(program));
        cmd.set_env("PULSE_SERVER", server);
        cmd.set_env("HOME", (dir / "home").string());
        cmd.set_env("XDG_RUNTIME_DIR", (dir / "xdg").string());
        // Off the session bus: a daemon there claims the server's bus name, and a second private daemon started
        // beside it (another test running at the same time) would fail to start for want of it.
        cmd.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
        return cmd;
    }
    bool ask(std::vector<std::string> args) const {
        auto cmd = command("pactl");
        cmd.args = std::move(args);
        auto out = kv::process::run(cmd, 10s);
        return out && out->status.success();
    }
    // False when no daemon would start.
    bool start() {
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "xdg");
        fs::permissions(dir / "xdg", fs::perms::owner_all);
        auto cmd = command("pulseaudio");
        cmd.args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                    "-L", "module-native-protocol-unix socket=" + (dir / "native").string(),
                    "-L", "module-null-sink sink_name=spk",
                    "-L", "module-null-sink sink_name=micsink",
                    "-L", "module-remap-source source_name=mic master=micsink.monitor"};
        auto child = kv::process::Child::spawn(cmd);
        if (!child) return false;
        daemon = std::move(*child);
        if (!eventually([&] { return ask({"info"}); }, 30s)) return false;
        return ask({"set-default-sink", "spk"}) && ask({"set-default-source", "mic"});
    }
    ~PrivateDaemon() {
        if (daemon) daemon->kill();
    }
};

}  // namespace

TEST(SoundServerPrivate, AMeetingApplicationOnTheMicrophoneStartsARecordingAndItsEndStopsIt) {
    TempDir dir;
    const char* pacat = "/usr/bin/pacat";
    if (!fs::exists(pacat) || !fs::exists("/usr/bin/pulseaudio")) GTEST_SKIP() << "skipped: no PulseAudio";
    PrivateDaemon pulse;
    ASSERT_TRUE(pulse.start()) << "the test's own PulseAudio daemon did not start";
    // This process's connections go to that daemon too (the service's probe and capture).
    kv::testing::EnvGuard server("PULSE_SERVER", pulse.server);
    fs::copy_file(pacat, dir / "zoom");
    fs::permissions(dir / "zoom", fs::perms::owner_all);

    RecorderEnv env;
    env.times.step = 100ms;
    env.times.hold = 500ms;
    env.times.idle = 1s;
    auto service = RecorderService::create(dir / "inbox", CaptureConfig{}, env);
    auto probe = std::make_unique<CountedProbe>();
    auto steps = probe->steps;
    kv::LongThreads threads;
    ASSERT_TRUE(service->start_watching(std::move(probe), threads));
    // The first step takes the baseline, which must not hold the program.
    ASSERT_TRUE(eventually([&] { return *steps >= 2; }, 60s));

    kv::process::Command cmd = pulse.command((dir / "zoom").string());
    cmd.arg("-r").arg("/dev/null");
    auto zoom = kv::process::Child::spawn(cmd);
    ASSERT_TRUE(zoom) << zoom.error().message();
    ASSERT_TRUE(eventually([&] { return service->status().state == RecorderStatus::State::recording; }, 60s))
        << "no recording started";
    EXPECT_EQ(kv::json::to_compact(service->status().trigger.to_json()).value(), R"({"meeting-app":{"app":"zoom"}})");
    // Our own capture streams are not counted: the recording ends once the program has gone.
    EXPECT_EQ(make_system_probe()->mic_users(), std::vector<std::string>{"zoom"});

    zoom->kill();
    ASSERT_TRUE(eventually([&] { return service->status() == RecorderStatus::watching(); }, 60s)) << "the recording went on";
    auto recent = service->recent_meetings();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].trigger, Trigger::meeting_app("zoom"));
    service->shutdown();
    threads.stop_all();
    // The meeting folders; the recorder's lock file lies beside them.
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(dir / "inbox"))
        if (e.is_directory()) folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    auto record = read_meeting(folders[0]);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->state, MeetingState::finished);
    EXPECT_EQ(record->trigger, Trigger::meeting_app("zoom"));
}

// The detector's probe keeps one connection to the sound server across its steps, each step (the applications,
// then the users) one look on it; a connection lost with its server is made anew.
TEST(SoundServerPrivate, TheProbeAsksOnOneConnectionAcrossItsSteps) {
    if (!fs::exists("/usr/bin/pulseaudio")) GTEST_SKIP() << "skipped: no PulseAudio";
    PrivateDaemon pulse;
    ASSERT_TRUE(pulse.start()) << "the test's own PulseAudio daemon did not start";
    kv::testing::EnvGuard server("PULSE_SERVER", pulse.server);
    // The server's clients named as this program names itself, by index.
    auto our_clients = [&] {
        auto cmd = pulse.command("pactl");
        cmd.args = {"list", "clients"};
        auto out = kv::process::run(cmd, 10s);
        std::vector<std::string> ids;
        if (!out) return ids;
        std::istringstream lines(out->out);
        std::string client;
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("Client #")) client = line.substr(8);
            if (line.find("application.name = \"Korvane\"") != std::string::npos) ids.push_back(client);
        }
        return ids;
    };
    auto probe = make_system_probe();
    std::vector<std::string> first;
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        EXPECT_TRUE(probe->meeting_apps().empty());
        EXPECT_TRUE(probe->mic_users().empty());
        auto now = our_clients();
        ASSERT_EQ(now.size(), 1u) << "not one connection";
        if (step == 0) first = now;
        EXPECT_EQ(now, first) << "a new connection for a step";
    }
}
