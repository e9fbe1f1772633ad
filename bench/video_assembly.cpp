// What clip assembly adds to ffmpeg: five generated 5-second takes with captions and spoken lines go through the
// voice lines (a loopback server answering at once as ElevenLabs), the fit, the titles, the concatenation and the
// voice mix in montage order, with the real operations; the reference is the summed wall time of the ffmpeg and
// ffprobe runs they started, told by the process layer's observer in the same run. Median of three rounds.
//   bench-video_assembly [rounds=3]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "bench.h"
#include "platform/fake/credentials_fake.h"
#include "settings/secrets.h"
#include "testing/fake_http.h"
#include "testing/testing.h"
#include "video/assembly.h"
#include "video/voice.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool tool(std::vector<std::string> args) {
    kv::process::Command cmd("ffmpeg");
    cmd.args = std::move(args);
    auto out = kv::process::run(std::move(cmd), std::chrono::minutes(5));
    if (!out || !out->status.success()) {
        std::fprintf(stderr, "video_assembly: ffmpeg: %s\n", out ? out->err.c_str() : out.error().message().c_str());
        return false;
    }
    return true;
}

// The montage of one clip folder; false with a line on standard error when a step fails.
bool assemble(const kv::Script& script, const std::vector<fs::path>& takes, const fs::path& clip) {
    auto plan = kv::place_voice_lines(script, clip);
    if (!plan || plan->placed.size() != script.shots.size()) {
        std::fprintf(stderr, "video_assembly: voice: %s\n",
                     plan ? (plan->notes.empty() ? "" : plan->notes.front().c_str()) : plan.error().message().c_str());
        return false;
    }
    std::vector<fs::path> parts;
    std::error_code ec;
    fs::create_directories(clip / "кадры", ec);
    for (std::size_t i = 0; i < script.shots.size(); ++i) {
        std::string nn = fmt::format("{:02}", i + 1);
        fs::path fitted = clip / "кадры" / (nn + "-формат.mp4");
        auto step = kv::fit_fragment(takes[i], script.shots[i].seconds, fitted);
        if (step) {
            parts.push_back(fitted);
            if (auto title = kv::caption_text(script, script.shots[i])) {
                fs::path titled = clip / "кадры" / (nn + "-титр.mp4");
                step = kv::burn_titles(fitted, *title, script.shots[i].beat == kv::Beat::Ad, titled);
                parts.back() = titled;
            }
        }
        if (!step) {
            std::fprintf(stderr, "video_assembly: shot %zu: %s\n", i + 1, step.error().message().c_str());
            return false;
        }
    }
    auto joined = kv::concat_clip(parts, clip / "ролик.mp4");
    if (joined) joined = kv::mix_voice(plan->placed, plan->total, clip, clip / "ролик.mp4");
    if (!joined) {
        std::fprintf(stderr, "video_assembly: %s\n", joined.error().message().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: video_assembly [rounds]\n");
        return 2;
    }
    if (!kv::process::find_program("ffmpeg", kv::process::app_path()) ||
        !kv::process::find_program("ffprobe", kv::process::app_path())) {
        std::fprintf(stderr, "video_assembly: ffmpeg and ffprobe must be installed\n");
        return 1;
    }

    kv::testing::TempDir tmp;
    kv::testing::EnvGuard state_env("KORVANE_STATE_DIR", (tmp / "state").string());
    kv::testing::EnvGuard runtime_env("KORVANE_RUNTIME", (tmp / "runtime").string());
    kv::testing::EnvGuard local_env("LOCALAPPDATA", std::nullopt);
    kv::platform::fake::ScopedFakeCredentials secrets;
    kv::reset_secret_store_file_only();
    kv::testing::spit(tmp / "state/secrets.env", "ELEVENLABS_API_KEY=xi-bench\n");

    // Inputs made before anything is timed: the takes as a video model might send them, one spoken line.
    std::vector<fs::path> takes;
    const char* sources[] = {"testsrc", "testsrc2", "smptebars", "rgbtestsrc", "mandelbrot"};
    for (int i = 0; i < 5; ++i) {
        fs::path take = tmp / fmt::format("take-{}.mp4", i + 1);
        if (!tool({"-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("{}=size=720x1280:rate=24", sources[i]),
                   "-t", "5", "-pix_fmt", "yuv420p", "-c:v", "libx264", take.string()}))
            return 1;
        takes.push_back(take);
    }
    fs::path line = tmp / "line.mp3";
    if (!tool({"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=330:duration=3", "-c:a", "libmp3lame",
               line.string()}))
        return 1;
    kv::testing::FakeHttpServer eleven;
    eleven.set_default({200, {{"content-type", "audio/mpeg"}}, kv::testing::slurp(line)});
    kv::testing::EnvGuard eleven_env("KORVANE_ELEVENLABS_URL", eleven.url(""));

    kv::Script script;
    script.title = "Утро кота";
    script.ad = kv::Ad{"корм", "вкусно", "Закажи корм: скидка 20% до пятницы", kv::Placement::End};
    const char* captions[] = {"Кот просыпается раньше всех", "Он идёт на кухню: миска пуста",
                              "Хозяин ещё спит, и кот решает действовать", "Миска полна — кот доволен", ""};
    for (int i = 0; i < 5; ++i) {
        kv::Shot s;
        s.seconds = 5;
        s.caption = captions[i];
        s.beat = i == 4 ? kv::Beat::Ad : kv::Beat::Build;
        script.shots.push_back(s);
    }

    std::mutex runs_mutex;
    double children = 0;
    kv::process::set_child_observer([&](const kv::process::ChildRun& run) {
        std::string name = fs::path(run.program).filename().string();
        if (name != "ffmpeg" && name != "ffprobe") return;
        std::lock_guard lock(runs_mutex);
        children += std::chrono::duration<double>(run.wall).count();
    });
    std::vector<double> ratios, walls, bares;
    for (int r = 0; r < rounds; ++r) {
        {
            std::lock_guard lock(runs_mutex);
            children = 0;
        }
        const auto t0 = Clock::now();
        if (!assemble(script, takes, tmp / fmt::format("clip-{}", r + 1))) return 1;
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        double bare;
        {
            std::lock_guard lock(runs_mutex);
            bare = children;
        }
        walls.push_back(wall);
        bares.push_back(bare);
        ratios.push_back(bare > 0 ? wall / bare : 0);
    }
    kv::process::set_child_observer(nullptr);

    // The round whose ratio is the median, so that its two times belong together.
    std::vector<std::size_t> order(ratios.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ratios[a] < ratios[b]; });
    const std::size_t mid = order[order.size() / 2];
    kv::bench::print({fmt::format("assembling five 5 s shots, median of {}", rounds), walls[mid], "s",
                      "its ffmpeg and ffprobe runs", bares[mid], "≤ 1.05 × bare ffmpeg"});
    std::printf("video assembly: %.3f × bare ffmpeg (%.3f s vs %.3f s)\n", ratios[mid], walls[mid], bares[mid]);
    return 0;
}
