#pragma once
// A state folder whose "runtime" holds the stand-in programs of transcription, for the processing tests.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recorder/meeting.h"
#include "settings/config.h"
#include "ffmpeg/fake_ffmpeg_log.h"
#include "testing/testing.h"

namespace kv::processing::test {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// One start per line, arguments separated by \x1f; the log starts afresh.
inline Calls take_calls(const fs::path& log) { return kv::testing::take_fake_ffmpeg_starts(log); }

// 48 kHz float frames of a tone (or silence), interleaved for `channels`.
inline void write_raw(const fs::path& file, int channels, double seconds, float amplitude) {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < static_cast<int>(seconds * 48000); ++i) {
        float v = amplitude * static_cast<float>(std::sin(2 * M_PI * 440 * i / 48000.0));
        for (int c = 0; c < channels; ++c) out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
}

// A finished two-track recording (two seconds of tone each) started at `started` (UTC), lasting `length` seconds
// of wall time, as the recorder leaves it in the recordings folder; its id.
inline std::string record_meeting(const fs::path& recordings, std::uint64_t started, std::uint64_t length = 2257,
                                  float amplitude = 0.3f) {
    using recorder::TrackInfo;
    using recorder::TrackKind;
    fs::path folder = recorder::create_meeting_folder(recordings, started).value();
    recorder::Meeting m;
    m.id = std::to_string(started);
    m.started_at = started;
    m.finished_at = started + length;
    m.state = recorder::MeetingState::finished;
    m.sample_rate = 48000;
    m.tracks = {TrackInfo{TrackKind::system, "system.f32le.raw", 2, "f32le", "", 0},
                TrackInfo{TrackKind::mic, "mic.f32le.raw", 1, "f32le", "", 0}};
    write_raw(folder / "system.f32le.raw", 2, 2, amplitude);
    write_raw(folder / "mic.f32le.raw", 1, 2, amplitude);
    (void)recorder::write_meeting(folder, m);
    return m.id;
}

// KORVANE_STATE_DIR and KORVANE_RUNTIME point into a fresh folder, so ffmpeg_command and find_ffmpeg look in the
// same runtime; without a stand-in installed both fall back to the ffmpeg of the PATH.
class StandIns {
public:
    StandIns()
        : state_env_("KORVANE_STATE_DIR", (tmp_ / "state").string()),
          runtime_env_("KORVANE_RUNTIME", runtime().string()),
          local_env_("LOCALAPPDATA", std::nullopt),
          ffmpeg_log_env_("KV_FAKE_FFMPEG_LOG", ffmpeg_log().string()),
          whisper_log_env_("KV_FAKE_WHISPER_LOG", whisper_log().string()),
          answers_env_("KV_FAKE_WHISPER_ANSWERS", answers().string()) {
        fs::create_directories(runtime());
        fs::create_directories(answers());
    }

    fs::path state() const { return tmp_ / "state"; }
    fs::path runtime() const { return tmp_ / "state/runtime"; }
    fs::path answers() const { return tmp_ / "answers"; }
    fs::path ffmpeg_log() const { return tmp_ / "ffmpeg.log"; }
    fs::path whisper_log() const { return tmp_ / "whisper.log"; }
    fs::path operator/(const std::string& name) const { return tmp_ / name; }

    void install_fake_ffmpeg() const {
        fs::path stand_in = runtime() / "ffmpeg/node_modules/ffmpeg-static/ffmpeg";
        fs::create_directories(stand_in.parent_path());
        fs::create_symlink(testing::bin_dir() / "korvane-fake-ffmpeg", stand_in);
    }
    // whisper/whisper-cli and dummy model files of these names in whisper/models.
    void install_fake_whisper(const std::vector<std::string>& models) const {
        fs::create_directories(runtime() / "whisper/models");
        fs::create_symlink(testing::bin_dir() / "korvane-fake-whisper", runtime() / "whisper/whisper-cli");
        for (const std::string& m : models) testing::spit(runtime() / "whisper/models" / m, "ggml");
    }
    void answer(const std::string& name, const std::string& json) const {
        testing::spit(answers() / (name + ".json"), json);
    }
    // korvane.json of the defaults with this meeting language.
    void meetings_language(const std::string& language) const {
        Config c = Config::defaults();
        c.meetings_language = language;
        (void)save_config(c, state() / "korvane.json");
    }

    Calls ffmpeg_calls() const { return take_calls(ffmpeg_log()); }
    Calls whisper_calls() const { return take_calls(whisper_log()); }

private:
    testing::TempDir tmp_;
    testing::EnvGuard state_env_, runtime_env_, local_env_, ffmpeg_log_env_, whisper_log_env_, answers_env_;
};

}  // namespace kv::processing::test
