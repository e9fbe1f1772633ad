// How late a recording starts: from the start of a recording (what `record_now` runs) to the first captured frame
// of each track, beside parec's start to its first data on the same server, the median of several starts.
// Needs a sound server (scripts/with-services starts one; without one answering, the program runs itself under it).
//   bench-recording_start [starts=5]   (each start records for 5 s)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench.h"
#include "recorder/capture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// parec from its start to its first bytes of data; a negative value when it gave none within 10 s.
double parec_first_data(const std::string& device, int channels) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> argv{"parec", "--device=" + device, "--format=float32le", "--rate=48000",
                                  fmt::format("--channels={}", channels), "--latency-msec=20"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    const bool spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    double first = -1;
    if (spawned) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 10000) == 1 && (p.revents & POLLIN)) first = since(start);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    close(out[0]);
    return first;
}

struct Start {
    double system = -1, mic = -1;
    double captured = 0;  // seconds of audio on the longest track after `hold` seconds of recording
};

// One recording: from the call that starts it to the first frame counted on each track.
Start recording_first_frames(const fs::path& recordings, double hold) {
    Start s;
    const auto start = Clock::now();
    auto session = kv::recorder::CaptureSession::start(recordings, kv::recorder::Trigger::manual(), {});
    if (!session) {
        std::fprintf(stderr, "recording_start: %s\n", session.error().message().c_str());
        return s;
    }
    while (since(start) < 10 && (s.system < 0 || s.mic < 0)) {
        for (const auto& t : session->tracks()) {
            double& at = t.kind == kv::recorder::TrackKind::system ? s.system : s.mic;
            if (at < 0 && t.frames->load() > 0) at = since(start);
        }
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_until(start + std::chrono::duration<double>(hold));
    s.captured = static_cast<double>(session->max_frames()) / 48000.0;
    (void)std::move(*session).finish();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::atoi(argv[1]) : 5;
    if (starts <= 0) {
        std::fprintf(stderr, "usage: recording_start [starts]\n");
        return 2;
    }
    if (auto devices = kv::platform::audio::system_audio()->default_devices(); !devices) {
        kv::bench::rerun_under_test_services(argc, argv);
        std::fprintf(stderr, "recording_start: no sound server: %s\n", devices.error().text.c_str());
        return 1;
    }
    char tmpl[] = "/tmp/kv-bench-start.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    constexpr double kHold = 5.0;
    std::vector<double> system, mic, parec_system, parec_mic, captured;
    // Each start from a server left idle for a while, as a recording by hand or by the detector meets it.
    const auto idle = [] { std::this_thread::sleep_for(2500ms); };
    for (int i = 0; i < starts; ++i) {
        idle();
        parec_system.push_back(parec_first_data("@DEFAULT_MONITOR@", 2));
        idle();
        parec_mic.push_back(parec_first_data("@DEFAULT_SOURCE@", 1));
        idle();
        Start s = recording_first_frames(dir / fmt::format("inbox-{}", i), kHold);
        system.push_back(s.system);
        mic.push_back(s.mic);
        captured.push_back(s.captured);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    kv::bench::print({fmt::format("start to first frame, system track, median of {}", starts),
                      kv::bench::quantile(system, 0.5), "s", "parec on the output's monitor",
                      kv::bench::quantile(parec_system, 0.5), "≤ 0.3 s"});
    kv::bench::print({fmt::format("start to first frame, microphone track, median of {}", starts),
                      kv::bench::quantile(mic, 0.5), "s", "parec on the default input",
                      kv::bench::quantile(parec_mic, 0.5), "≤ 0.3 s"});
    kv::bench::print({fmt::format("audio captured {:.0f} s after the start, median of {}", kHold, starts),
                      kv::bench::quantile(captured, 0.5), "s", "the wall clock", kHold, "≥ 4 s"});
    std::printf("slowest first frame: system track %.3f s, microphone %.3f s\n", kv::bench::quantile(system, 1.0),
                kv::bench::quantile(mic, 1.0));
    return 0;
}
