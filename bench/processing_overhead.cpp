// What meeting processing adds to its external programs: a generated two-track meeting through encode,
// transcribe (the stand-in whisper-cli) and summary (a loopback server answering at once as Anthropic); the
// pipeline's wall time beside the summed wall time of the ffmpeg and whisper-cli runs it started, told by the
// process layer's observer in the same run.
//   bench-processing_overhead [minutes=10]
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/process.h"
#include "bench.h"
#include "platform/fake/credentials_fake.h"
#include "processing/worker.h"
#include "recorder/meeting.h"
#include "store/meetings.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 48 kHz float frames, interleaved for `channels`: a tone that speaks for six seconds of every ten, starting
// at `offset` seconds into each ten.
bool write_track(const fs::path& file, int channels, double seconds, double freq, double offset) {
    std::ofstream out(file, std::ios::binary);
    std::vector<float> block;
    const auto total = static_cast<std::size_t>(seconds * 48000);
    for (std::size_t i = 0; i < total;) {
        block.clear();
        for (std::size_t n = 0; n < 48000 && i < total; ++n, ++i) {
            const double t = static_cast<double>(i) / 48000;
            const bool speaking = std::fmod(t + 10 - offset, 10) < 6;
            const auto v = static_cast<float>(speaking ? 0.3 * std::sin(2 * std::numbers::pi * freq * t) : 0.0);
            for (int c = 0; c < channels; ++c) block.push_back(v);
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 4));
    }
    return static_cast<bool>(out);
}

// A whisper-cli answer with one four-second segment every ten seconds.
std::string whisper_answer(double seconds, double offset, const std::string& words) {
    kv::json::Json segments = kv::json::Json::array();
    for (int n = 0; n * 10 + offset + 4 <= seconds; ++n) {
        const int from = static_cast<int>((n * 10 + offset) * 1000);
        segments.push_back({{"offsets", {{"from", from}, {"to", from + 4000}}}, {"text", fmt::format(" {} {}", words, n)}});
    }
    return kv::json::Json({{"transcription", segments}}).dump();
}

struct Runs {
    int count = 0;
    double seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (!(minutes > 0)) {
        std::fprintf(stderr, "usage: processing_overhead [minutes]\n");
        return 2;
    }
    const double seconds = minutes * 60;
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    if (!fs::exists(bin / "korvane-fake-whisper")) {
        std::fprintf(stderr, "processing_overhead: %s is missing\n", (bin / "korvane-fake-whisper").c_str());
        return 1;
    }
    if (!kv::process::find_program("ffmpeg", kv::process::app_path())) {
        std::fprintf(stderr, "processing_overhead: ffmpeg is not installed\n");
        return 1;
    }

    kv::testing::TempDir tmp;
    const fs::path state = tmp / "state", runtime = state / "runtime", answers = tmp / "answers";
    kv::testing::EnvGuard state_env("KORVANE_STATE_DIR", state.string());
    kv::testing::EnvGuard runtime_env("KORVANE_RUNTIME", runtime.string());
    kv::testing::EnvGuard local_env("LOCALAPPDATA", std::nullopt);
    kv::testing::EnvGuard answers_env("KV_FAKE_WHISPER_ANSWERS", answers.string());
    fs::create_directories(runtime / "whisper/models");
    fs::create_symlink(bin / "korvane-fake-whisper", runtime / "whisper/whisper-cli");
    kv::testing::spit(runtime / "whisper/models/ggml-large-v3.bin", "ggml");
    kv::testing::spit(answers / "system.16k.json", whisper_answer(seconds, 0, "собеседник рассказывает про смету"));
    kv::testing::spit(answers / "mic.16k.json", whisper_answer(seconds, 5, "отвечаю насчёт графика работ"));

    kv::platform::fake::ScopedFakeCredentials secrets;
    secrets->put("ANTHROPIC_API_KEY", "sk-bench");
    kv::testing::FakeHttpServer anthropic;
    anthropic.set_default({200, {}, R"({"content": [{"type": "text", "text": "# Смета и график\nДоговорились."}]})"});
    kv::testing::EnvGuard anthropic_env("KORVANE_ANTHROPIC_URL", anthropic.url(""));

    const fs::path recordings = tmp / "meetings";
    const std::uint64_t started = 1741338300;
    auto folder = kv::recorder::create_meeting_folder(recordings, started);
    if (!folder) return 1;
    kv::recorder::Meeting m;
    m.id = std::to_string(started);
    m.started_at = started;
    m.finished_at = started + static_cast<std::uint64_t>(seconds);
    m.state = kv::recorder::MeetingState::finished;
    m.sample_rate = 48000;
    m.tracks = {kv::recorder::TrackInfo{kv::recorder::TrackKind::system, "system.f32le.raw", 2, "f32le", "", 0},
                kv::recorder::TrackInfo{kv::recorder::TrackKind::mic, "mic.f32le.raw", 1, "f32le", "", 0}};
    if (!write_track(*folder / "system.f32le.raw", 2, seconds, 440, 0) ||
        !write_track(*folder / "mic.f32le.raw", 1, seconds, 660, 5) || !kv::recorder::write_meeting(*folder, m)) {
        std::fprintf(stderr, "processing_overhead: the meeting could not be written\n");
        return 1;
    }
    auto db = kv::store::open_meetings_db(tmp / "meetings.sqlite");
    if (!db) {
        std::fprintf(stderr, "processing_overhead: %s\n", db.error().message().c_str());
        return 1;
    }
    kv::processing::Worker worker(*db);
    worker.with_data_dir(runtime);

    std::mutex runs_mutex;
    std::map<std::string, Runs> runs;  // by program name
    kv::process::set_child_observer([&](const kv::process::ChildRun& run) {
        std::lock_guard lock(runs_mutex);
        Runs& r = runs[fs::path(run.program).filename().string()];
        ++r.count;
        r.seconds += std::chrono::duration<double>(run.wall).count();
    });
    // One turn of the worker's loop per stage, each with its scan, as the pipeline thread runs them.
    const auto t0 = Clock::now();
    int stages = 0;
    while (stages < 10) {
        (void)kv::processing::scan_meeting_folders(worker, recordings);
        if (!kv::processing::run_next_stage(worker)) break;
        ++stages;
    }
    const double pipeline = std::chrono::duration<double>(Clock::now() - t0).count();
    kv::process::set_child_observer(nullptr);

    auto list = (*db)->list_meetings(10);
    bool all_done = list && list->size() == 1 && list->front().stages.size() == 3;
    if (all_done)
        for (const auto& s : list->front().stages) all_done = all_done && s.state == kv::store::StageState::done;
    if (!all_done || stages != 3) {
        std::fprintf(stderr, "processing_overhead: the meeting did not go through its three stages\n");
        if (list)
            for (const auto& mt : *list)
                for (const auto& s : mt.stages)
                    std::fprintf(stderr, "  %s: %s\n", std::string(kv::store::stage_name(s.stage)).c_str(),
                                 s.error.value_or("").c_str());
        return 1;
    }

    double children = 0;
    std::string breakdown;
    for (const auto& [name, r] : runs) {
        breakdown += fmt::format("; {} {} runs {:.3f} s", name, r.count, r.seconds);
        if (name == "ffmpeg" || name == "whisper-cli") children += r.seconds;
    }
    kv::bench::print({fmt::format("processing a {:g}-minute two-track meeting", minutes), pipeline, "s",
                      "its ffmpeg and whisper-cli children", children, "overhead ≤ 5 %"});
    std::printf("overhead %.2f %% (%.3f s)%s\n", children > 0 ? (pipeline - children) / children * 100 : 0.0,
                pipeline - children, breakdown.c_str());
    return 0;
}
