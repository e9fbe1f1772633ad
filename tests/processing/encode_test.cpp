#include "processing/encode.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/ffmpeg_locate.h"
#include "stand_ins.h"
#include "testing/syscall_trace.h"
#include "testing/testing.h"

namespace kv::processing {
namespace {

namespace fs = std::filesystem;
using recorder::Meeting;
using recorder::TrackInfo;
using recorder::TrackKind;
using test::Calls;
using test::take_calls;

// 48 kHz float frames of a 440 Hz tone, interleaved for `channels`.
void write_raw(const fs::path& file, int channels, int frames) {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < frames; ++i) {
        float v = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 48000.0));
        for (int c = 0; c < channels; ++c) out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
}

Meeting meeting_with(std::vector<TrackInfo> tracks) {
    Meeting m;
    m.id = "1700000000";
    m.started_at = 1700000000;
    m.state = recorder::MeetingState::finished;
    m.sample_rate = 48000;
    m.tracks = std::move(tracks);
    return m;
}

TrackInfo track(TrackKind kind, std::string file, std::uint16_t channels) {
    TrackInfo t;
    t.track = kind;
    t.file = std::move(file);
    t.channels = channels;
    return t;
}
std::string shown(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

const TrackInfo kSystem = track(TrackKind::system, "system.f32le.raw", 2);
const TrackInfo kMic = track(TrackKind::mic, "mic.f32le.raw", 1);

// A meeting folder beside a runtime folder that holds the stand-in ffmpeg.
class EncodeStage : public ::testing::Test {
protected:
    EncodeStage()
        : runtime_env_("KORVANE_RUNTIME", (tmp_ / "runtime").string()),
          local_("LOCALAPPDATA", std::nullopt),
          log_env_("KV_FAKE_FFMPEG_LOG", log_.string()) {
        fs::path stand_in = tmp_ / "runtime/ffmpeg/node_modules/ffmpeg-static/ffmpeg";
        fs::create_directories(stand_in.parent_path());
        fs::create_symlink(testing::bin_dir() / "korvane-fake-ffmpeg", stand_in);
        fs::create_directories(folder_);
    }

    std::string in_folder(const std::string& name) const { return (folder_ / name).string(); }

    testing::TempDir tmp_;
    fs::path folder_ = tmp_ / "2023-11-14_22-13-20";
    fs::path log_ = tmp_ / "calls.log";
    testing::EnvGuard runtime_env_, local_, log_env_;
};

TEST_F(EncodeStage, ArgumentListsForTwoTracksThenTheShortcut) {
    write_raw(folder_ / "system.f32le.raw", 2, 10);
    write_raw(folder_ / "mic.f32le.raw", 1, 10);
    auto done = encode_meeting(folder_, meeting_with({kSystem, kMic}));
    ASSERT_TRUE(done) << done.error().message();

    const std::vector<std::string> system_in = {"-f", "f32le", "-ar", "48000", "-ac", "2", "-i", in_folder("system.f32le.raw")};
    const std::vector<std::string> mic_in = {"-f", "f32le", "-ar", "48000", "-ac", "1", "-i", in_folder("mic.f32le.raw")};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Calls expected = {
        {"-version"},
        join({{"-v", "error", "-y"}, system_in, mic_in,
              {"-filter_complex", "[0:a][1:a]amix=inputs=2:duration=longest:normalize=0", "-c:a", "libmp3lame",
               "-q:a", "5", in_folder("meeting.partial.mp3")}}),
        join({{"-v", "error", "-y"}, system_in, {"-ar", "16000", "-ac", "1", in_folder("system.16k.partial.wav")}}),
        join({{"-v", "error", "-y"}, mic_in, {"-ar", "16000", "-ac", "1", in_folder("mic.16k.partial.wav")}}),
    };
    EXPECT_EQ(take_calls(log_), expected);

    EncodedAudio audio{folder_ / "meeting.mp3",
                       {{TrackKind::system, folder_ / "system.16k.wav"}, {TrackKind::mic, folder_ / "mic.16k.wav"}}};
    EXPECT_EQ(*done, audio);
    for (const char* name : {"meeting.mp3", "system.16k.wav", "mic.16k.wav"}) EXPECT_TRUE(fs::exists(folder_ / name)) << name;
    for (const char* name : {"system.f32le.raw", "mic.f32le.raw", "meeting.partial.mp3", "system.16k.partial.wav"})
        EXPECT_FALSE(fs::exists(folder_ / name)) << name;

    // The raw tracks are gone now; the finished stage answers from the files alone.
    auto again = encode_meeting(folder_, meeting_with({kSystem, kMic}));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, audio);
    EXPECT_TRUE(take_calls(log_).empty());
}

// A crash right after the stage must not cost the recording: every output is flushed before its rename, the folder
// after it, and only then do the raw tracks go.
TEST_F(EncodeStage, OutputsReachTheDiskBeforeTheRawTracksGo) {
    write_raw(folder_ / "system.f32le.raw", 2, 10);
    write_raw(folder_ / "mic.f32le.raw", 1, 10);
    auto trace = testing::SyscallTrace::start("fsync,rename,renameat,renameat2,unlink,unlinkat");
    if (!trace) GTEST_SKIP() << "strace cannot trace this process";
    auto done = encode_meeting(folder_, meeting_with({kSystem, kMic}));
    std::vector<std::string> calls = trace->stop();
    ASSERT_TRUE(done) << done.error().message();

    auto first = [&](auto match) {
        auto it = std::find_if(calls.begin(), calls.end(), match);
        return it == calls.end() ? SIZE_MAX : static_cast<std::size_t>(it - calls.begin());
    };
    auto has = [](const std::string& line, std::initializer_list<std::string> parts) {
        return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; });
    };
    std::size_t first_delete = first([&](const std::string& l) { return has(l, {"unlink", ".f32le.raw"}); });
    ASSERT_NE(first_delete, SIZE_MAX) << shown(calls);
    for (auto [partial, final_name] : {std::pair{"meeting.partial.mp3", "meeting.mp3"},
                                       {"system.16k.partial.wav", "system.16k.wav"},
                                       {"mic.16k.partial.wav", "mic.16k.wav"}}) {
        SCOPED_TRACE(final_name);
        std::size_t flushed = first([&](const std::string& l) { return has(l, {"fsync(", in_folder(partial) + ">"}); });
        std::size_t renamed = first([&](const std::string& l) {
            return has(l, {"rename", "\"" + in_folder(partial) + "\"", "\"" + in_folder(final_name) + "\""});
        });
        ASSERT_NE(renamed, SIZE_MAX) << shown(calls);
        std::size_t folder_flushed = SIZE_MAX;
        for (std::size_t i = renamed; i < calls.size() && folder_flushed == SIZE_MAX; ++i)
            if (has(calls[i], {"fsync(", "<" + folder_.string() + ">"})) folder_flushed = i;
        EXPECT_LT(flushed, renamed) << shown(calls);
        EXPECT_LT(folder_flushed, first_delete) << shown(calls);
    }
}

TEST_F(EncodeStage, OneTrackOrOneEmptyTrackHasNoFilter) {
    struct Case {
        const char* name;
        std::vector<TrackInfo> tracks;
        bool mic_file;  // an empty mic.f32le.raw exists (else it was never created)
    };
    const Case cases[] = {
        {"system only", {kSystem}, false},
        {"mic never created", {kSystem, kMic}, false},
        {"mic of 0 bytes", {kSystem, kMic}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        write_raw(folder_ / "system.f32le.raw", 2, 10);
        if (c.mic_file) testing::spit(folder_ / "mic.f32le.raw", "");
        auto done = encode_meeting(folder_, meeting_with(c.tracks));
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(done->wavs, (std::vector<std::pair<TrackKind, fs::path>>{{TrackKind::system, folder_ / "system.16k.wav"}}));
        Calls calls = take_calls(log_);
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[1], (std::vector<std::string>{"-v", "error", "-y", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i",
                                                      in_folder("system.f32le.raw"), "-c:a", "libmp3lame", "-q:a", "5",
                                                      in_folder("meeting.partial.mp3")}));
        EXPECT_EQ(calls[2].back(), in_folder("system.16k.partial.wav"));
        EXPECT_FALSE(fs::exists(folder_ / "mic.16k.wav"));
        EXPECT_FALSE(fs::exists(folder_ / "mic.f32le.raw"));

        // A track that never had audio counts as done: the next run starts nothing.
        ASSERT_TRUE(encode_meeting(folder_, meeting_with(c.tracks)));
        EXPECT_TRUE(take_calls(log_).empty());
    }
}

TEST_F(EncodeStage, FailingRunsLeaveNoOutputToTrust) {
    struct Case {
        const char* match;  // the output whose command fails
        const char* stderr_text;
        const char* message;
        std::vector<const char*> kept;  // besides both raw tracks
    };
    const Case cases[] = {
        {"meeting", "first line\\n  second line \\r\\n", "ffmpeg не справился: second line", {}},
        {"meeting", "", "ffmpeg не справился: причина неизвестна", {}},
        {"meeting", "cause\\n\\n", "ffmpeg не справился: ", {}},
        {"meeting", "no line feed at the end", "ffmpeg не справился: no line feed at the end", {}},
        {"mic.16k", "mic.16k.partial.wav: Invalid argument\\n", "ffmpeg не справился: mic.16k.partial.wav: Invalid argument",
         {"meeting.mp3", "system.16k.wav"}},
    };
    testing::EnvGuard code("KV_FAKE_FFMPEG_EXIT", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stderr_text);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        write_raw(folder_ / "system.f32le.raw", 2, 10);
        write_raw(folder_ / "mic.f32le.raw", 1, 10);
        testing::EnvGuard match("KV_FAKE_FFMPEG_MATCH", c.match);
        testing::EnvGuard err("KV_FAKE_FFMPEG_STDERR", c.stderr_text);
        auto done = encode_meeting(folder_, meeting_with({kSystem, kMic}));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, EncodeError::Kind::FfmpegFailed);
        EXPECT_EQ(done.error().message(), c.message);

        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(folder_)) left.push_back(e.path().filename().string());
        std::vector<std::string> expected = {"mic.f32le.raw", "system.f32le.raw"};
        expected.insert(expected.end(), c.kept.begin(), c.kept.end());
        std::sort(left.begin(), left.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
    }
}

TEST_F(EncodeStage, StageErrorsBeforeAnyEncoding) {
    auto none = encode_meeting(folder_, meeting_with({}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "в записи нет дорожек");

    write_raw(folder_ / "system.f32le.raw", 2, 10);
    {
        testing::EnvGuard probe("KV_FAKE_FFMPEG_VERSION", "3");
        auto no_ffmpeg = encode_meeting(folder_, meeting_with({kSystem}));
        ASSERT_FALSE(no_ffmpeg);
        EXPECT_EQ(no_ffmpeg.error().message(), "ffmpeg не найден: без него запись не превратить в файл");
    }
    {
        // A program that cannot be started is a file-system failure, not ffmpeg's.
        process::Command c("ffmpeg");
        c.env["PATH"] = (tmp_ / "nowhere").string();
        EXPECT_FALSE(run_ffmpeg(c).has_value());
        EXPECT_EQ(run_ffmpeg(c).error().kind, EncodeError::Kind::Io);
    }
    EXPECT_EQ(take_calls(log_), (Calls{{"-version"}}));
    EXPECT_TRUE(fs::exists(folder_ / "system.f32le.raw"));
}

TEST(FfmpegFailureCause, LastLineOfStandardError) {
    EXPECT_EQ(ffmpeg_failure_cause("a\nb\n"), "b");
    EXPECT_EQ(ffmpeg_failure_cause(""), "причина неизвестна");
    EXPECT_EQ(ffmpeg_failure_cause("a\n\n"), "");
    EXPECT_EQ(ffmpeg_failure_cause("\xff bad\n"), "\xEF\xBF\xBD bad");
}

// ---- the real ffmpeg and ffprobe of the system ---------------------------------------------------------

std::string probe(const fs::path& file, const std::string& entries) {
    process::Command c(find_ffprobe().string());
    for (const char* a : {"-v", "error", "-of", "default=nw=1", "-show_entries"}) c.arg(a);
    c.arg(entries).arg(file.string());
    auto out = process::run(c, std::chrono::minutes(2));
    return out && out->status.success() ? out->out : "ffprobe failed";
}

class RealFfmpeg : public EncodeStage {
protected:
    // Nothing at the runtime's place: the system's ffmpeg from the search path.
    void use_system_ffmpeg() { real_.emplace("KORVANE_RUNTIME", (tmp_ / "empty-runtime").string()); }
    std::optional<testing::EnvGuard> real_;
};

TEST_F(RealFfmpeg, OneSecondOfStereoAndMono) {
    use_system_ffmpeg();
    ASSERT_EQ(find_ffmpeg(), "ffmpeg");
    write_raw(folder_ / "system.f32le.raw", 2, 48000);
    write_raw(folder_ / "mic.f32le.raw", 1, 48000);
    auto done = encode_meeting(folder_, meeting_with({kSystem, kMic}));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(probe(folder_ / "meeting.mp3", "format=format_name"), "format_name=mp3\n");
    for (const char* wav : {"system.16k.wav", "mic.16k.wav"}) {
        SCOPED_TRACE(wav);
        EXPECT_EQ(probe(folder_ / wav, "stream=sample_rate,channels"), "sample_rate=16000\nchannels=1\n");
    }
    EXPECT_FALSE(fs::exists(folder_ / "system.f32le.raw"));
    EXPECT_FALSE(fs::exists(folder_ / "mic.f32le.raw"));

    // A run after success starts nothing, whichever ffmpeg would be found.
    real_.reset();
    ASSERT_TRUE(encode_meeting(folder_, meeting_with({kSystem, kMic})));
    EXPECT_TRUE(take_calls(log_).empty());
}

TEST_F(RealFfmpeg, EmptyMicrophoneAndNoAudioAtAll) {
    use_system_ffmpeg();
    write_raw(folder_ / "system.f32le.raw", 2, 48000);
    testing::spit(folder_ / "mic.f32le.raw", "");
    auto done = encode_meeting(folder_, meeting_with({kSystem, kMic}));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(probe(folder_ / "meeting.mp3", "stream=channels"), "channels=2\n");
    EXPECT_TRUE(fs::exists(folder_ / "system.16k.wav"));
    EXPECT_FALSE(fs::exists(folder_ / "mic.16k.wav"));

    fs::remove_all(folder_);
    fs::create_directories(folder_);
    ASSERT_TRUE(recorder::write_meeting(folder_, meeting_with({kSystem, kMic})));
    std::string record = testing::slurp(recorder::meeting_file(folder_));
    testing::spit(folder_ / "system.f32le.raw", "");
    auto empty = encode_meeting(folder_, meeting_with({kSystem, kMic}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "файл дорожки пуст: system.f32le.raw");
    EXPECT_EQ(testing::slurp(recorder::meeting_file(folder_)), record);
    EXPECT_FALSE(fs::exists(folder_ / "meeting.mp3"));
}

TEST_F(RealFfmpeg, RunKilledDuringTheMixIsEncodedAgain) {
    write_raw(folder_ / "system.f32le.raw", 2, 48000);
    write_raw(folder_ / "mic.f32le.raw", 1, 48000);
    fs::path pid_file = tmp_ / "mix.pid";
    std::expected<EncodedAudio, EncodeError> killed;
    {
        testing::EnvGuard match("KV_FAKE_FFMPEG_MATCH", "meeting");
        testing::EnvGuard hang("KV_FAKE_FFMPEG_HANG", pid_file.string());
        std::thread run([&] { killed = encode_meeting(folder_, meeting_with({kSystem, kMic})); });
        // The stand-in has written its partial output before it names its pid; wait for it however slow.
        std::string pid;
        for (int i = 0; i < 6000 && pid.empty(); ++i) {
            pid = testing::slurp(pid_file);
            if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(pid.empty());
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
        run.join();
    }
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().kind, EncodeError::Kind::FfmpegFailed);
    EXPECT_FALSE(fs::exists(folder_ / "meeting.mp3"));
    EXPECT_FALSE(fs::exists(folder_ / "meeting.partial.mp3"));
    EXPECT_TRUE(fs::exists(folder_ / "system.f32le.raw"));

    use_system_ffmpeg();
    auto done = encode_meeting(folder_, meeting_with({kSystem, kMic}));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(probe(folder_ / "meeting.mp3", "format=format_name"), "format_name=mp3\n");
}

}  // namespace
}  // namespace kv::processing
