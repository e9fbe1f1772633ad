// What a start costs: from starting `korvane --headless` to the page served (the printed address answers),
// and the resident memory after a while idle, each beside `korvane --version` measured in the same run (the
// floor: loading the executable and its libraries, nothing done).
// build/bin/bench-startup [--runs N] [--idle SECONDS]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "bridge/client.h"
#include "testing/testing.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Started {
    pid_t pid = -1;
    int out = -1;  // the program's stdout
    Clock::time_point at;
};

// Starts the program with stdout on a pipe, stdin and stderr on /dev/null and the given environment.
std::optional<Started> start(const fs::path& exe, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_s = {exe.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    Started s;
    s.at = Clock::now();
    int rc = ::posix_spawn(&s.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    s.out = fds[0];
    return s;
}

// The next line of the stream, or nothing once it ends or `limit` passes.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) break;
        char c;
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long status_kb(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(std::string(field) + ":")) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

std::size_t shared_objects(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
        auto slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) seen.insert(line.substr(slash));
    }
    return seen.size();
}

void stop(Started& s) {
    ::kill(s.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(s.pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(s.pid, &status, WNOHANG) == 0) {
        ::kill(s.pid, SIGKILL);
        ::waitpid(s.pid, &status, 0);
    }
    ::close(s.out);
}

// The floor: `korvane --version`, its wall time and its peak resident memory.
struct Floor {
    double seconds = 0;
    double peak_mb = 0;
};
std::optional<Floor> version_run(const fs::path& exe, const std::vector<std::string>& env) {
    auto s = start(exe, {"--version"}, env);
    if (!s) return std::nullopt;
    char buf[256];
    while (::read(s->out, buf, sizeof buf) > 0) {
    }
    int status = 0;
    rusage use{};
    ::wait4(s->pid, &status, 0, &use);
    Floor f{seconds_since(s->at), static_cast<double>(use.ru_maxrss) / 1024.0};
    ::close(s->out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return f;
}

// How a mode knows its page is served. Headless: the printed address answers with the page.
using Ready = std::function<bool(Started&)>;

bool headless_served(Started& s) {
    for (;;) {
        auto line = read_line(s.out, std::chrono::seconds(60));
        if (!line) return false;
        // "http://127.0.0.1:PORT/#token=…"
        if (!line->starts_with("http://127.0.0.1:")) continue;
        int port = std::atoi(line->c_str() + 17);
        auto page = kv::bridge::http_get(static_cast<std::uint16_t>(port), "/");
        return page && page->status == 200 && !page->body.empty();
    }
}

struct Mode {
    std::string name;               // "headless"
    std::vector<std::string> args;  // {"--headless"}
    Ready ready;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    int idle = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs") runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--idle") idle = std::max(0, std::atoi(argv[++i]));
    }
    fs::path exe = kv::testing::bin_dir() / "korvane";
    if (!fs::exists(exe)) exe = fs::path(argv[0]).parent_path() / "korvane";
    kv::testing::TempDir home;
    std::vector<std::string> env = {"HOME=" + home.path().string(),
                                    "KORVANE_STATE_DIR=" + (home / "state").string(),
                                    "KORVANE_UI_PORT=0",
                                    "KORVANE_RUNTIME=" + (home / "runtime").string(),
                                    "KORVANE_MANIFESTS=" + (home / "manifests").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "PATH=/usr/bin:/bin"};
    for (const char* keep : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
        if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);

    std::vector<Mode> modes = {{"headless", {"--headless"}, headless_served}};
    for (const auto& mode : modes) {
        std::vector<double> floor_s, floor_mb, served_s;
        std::optional<Started> last;
        // One start first, not counted: the state folder is made and the files are in the page cache.
        for (int i = -1; i < runs; ++i) {
            auto f = version_run(exe, env);
            auto s = start(exe, mode.args, env);
            if (!f || !s) {
                std::fprintf(stderr, "%s did not start\n", exe.c_str());
                return 1;
            }
            if (!mode.ready(*s)) {
                std::fprintf(stderr, "the %s start never served its page\n", mode.name.c_str());
                stop(*s);
                return 1;
            }
            double took = seconds_since(s->at);
            if (i >= 0) {
                served_s.push_back(took);
                floor_s.push_back(f->seconds);
                floor_mb.push_back(f->peak_mb);
            }
            if (i + 1 < runs) stop(*s);
            else last = *s;
        }
        std::this_thread::sleep_for(std::chrono::seconds(idle));
        double rss_mb = static_cast<double>(status_kb(last->pid, "VmRSS")) / 1024.0;
        std::size_t libs = shared_objects(last->pid);
        stop(*last);

        std::string median = "median of " + std::to_string(runs);
        kv::bench::print({"start to page served (" + mode.name + "), " + median, kv::bench::quantile(served_s, 0.5),
                          "s", "korvane --version", kv::bench::quantile(floor_s, 0.5), "≤ 0.3 s"});
        kv::bench::print({"resident memory after " + std::to_string(idle) + " s idle (" + mode.name + ")", rss_mb,
                          "MB", "korvane --version peak", kv::bench::quantile(floor_mb, 0.5), "≤ 60 MB"});
        std::printf("shared objects mapped (%s): %zu\n", mode.name.c_str(), libs);
    }
    return 0;
}
