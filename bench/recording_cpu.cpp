// CPU cost of recording: a CaptureSession (both tracks and the keep-alive) against two parec processes
// recording the same two streams for as long, in the same run, with a tone playing. Needs a sound server
// (scripts/with-services starts one; without one answering, the program runs itself under it).
//   bench-recording_cpu [seconds=20]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench.h"
#include "recorder/capture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }
double cpu_of(const rusage& r) { return seconds_of(r.ru_utime) + seconds_of(r.ru_stime); }

// Voluntary context switches of this process's threads named `name` (how often they went to sleep and woke).
long wakeups_of(const char* name) {
    long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::FILE* comm = std::fopen((task.path() / "comm").c_str(), "r");
        if (!comm) continue;
        char buf[64] = {};
        const bool named = std::fgets(buf, sizeof buf, comm) && std::string(buf) == std::string(name) + "\n";
        std::fclose(comm);
        if (!named) continue;
        std::FILE* status = std::fopen((task.path() / "status").c_str(), "r");
        if (!status) continue;
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, "voluntary_ctxt_switches:", 24) == 0) total += std::atol(line + 24);
        std::fclose(status);
    }
    return total;
}

double self_cpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return cpu_of(r);
}

// Starts a program with its standard output in a file; -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends the child and returns the CPU time it used.
double stop(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    rusage r{};
    wait4(pid, &status, 0, &r);
    return cpu_of(r);
}

void write_tone(const fs::path& file, double seconds) {
    const std::uint32_t rate = 48000;
    const auto n = static_cast<std::uint32_t>(rate * seconds);
    std::string wav = "RIFF";
    auto u32 = [&](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    u32(36 + n * 2);
    wav += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    wav += "data";
    u32(n * 2);
    for (std::uint32_t i = 0; i < n; ++i)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 440.0 * i / rate))));
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return;
    std::fwrite(wav.data(), 1, wav.size(), f);
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: recording_cpu [seconds]\n");
        return 2;
    }
    if (auto devices = kv::platform::audio::system_audio()->default_devices(); !devices) {
        kv::bench::rerun_under_test_services(argc, argv);
        std::fprintf(stderr, "recording_cpu: no sound server: %s\n", devices.error().text.c_str());
        return 1;
    }
    char tmpl[] = "/tmp/kv-bench-rec.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    write_tone(dir / "tone.wav", 2 * seconds + 30);
    pid_t tone = spawn({"paplay", (dir / "tone.wav").string()}, "/dev/null");
    std::this_thread::sleep_for(500ms);  // let the tone reach the server before either recording

    const auto span = std::chrono::duration<double>(seconds);
    // The reference: parec on the monitor of the default output and on the default input.
    const std::string latency = "--latency-msec=20";
    pid_t sys = spawn({"parec", "--device=@DEFAULT_MONITOR@", "--format=float32le", "--rate=48000", "--channels=2",
                       latency},
                      dir / "parec-system.raw");
    pid_t mic = spawn({"parec", "--device=@DEFAULT_SOURCE@", "--format=float32le", "--rate=48000", "--channels=1",
                       latency},
                      dir / "parec-mic.raw");
    if (sys < 0 || mic < 0) {
        std::fprintf(stderr, "recording_cpu: parec did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(span);
    const double parec_cpu = stop(sys) + stop(mic);

    const double before = self_cpu();
    auto session = kv::recorder::CaptureSession::start(dir / "inbox", kv::recorder::Trigger::manual(), {});
    if (!session) {
        std::fprintf(stderr, "recording_cpu: %s\n", session.error().message().c_str());
        return 1;
    }
    std::this_thread::sleep_for(span);
    const long keep_alive = wakeups_of("recorder-silenc"), system = wakeups_of("recorder-system"),
               mic_wakes = wakeups_of("recorder-mic");
    auto done = std::move(*session).finish();
    const double ours = self_cpu() - before;
    if (tone > 0) stop(tone);
    std::uint64_t frames = done ? done->tracks.at(0).frames : 0;
    std::error_code ec;
    const auto parec_frames = fs::file_size(dir / "parec-system.raw", ec) / 8;
    fs::remove_all(dir, ec);

    kv::bench::print({fmt::format("CPU while recording {:.0f} s, keep-alive included", seconds), ours, "s",
                      "two parec on the same streams", parec_cpu, "≤ 1.0 × reference"});
    std::printf("wake-ups a second: keep-alive %.1f, system track %.1f, microphone %.1f\n", keep_alive / seconds,
                system / seconds, mic_wakes / seconds);
    std::printf("recording / parec ratio %.2f; system track %llu frames, parec's %llu\n",
                parec_cpu > 0 ? ours / parec_cpu : 0.0, static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(parec_frames));
    return 0;
}
