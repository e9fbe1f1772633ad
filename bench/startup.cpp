// What a start costs, each figure beside a reference measured in the same run.
// Headless: from starting `korvane --headless` to the page served (the printed address answers), and the
// resident memory after a while idle, beside `korvane --version` (the floor: loading the executable and its
// libraries, nothing done).
// Windowed (on an X display): from starting `korvane` to the main window shown and to the page drawn (the
// lines the window prints), and the resident memory of the whole tree (the program, WebKit's web and network
// processes) after a while idle, beside the headless figures of the same run. Without a display the program
// runs itself under scripts/with-services, which starts a private X server; a window manager is started on
// it, as a desktop has.
// The interface's first screen: the line the window prints once the page reports it has drawn its first screen with
// its first state (the wizard on a fresh state folder, the overview on a configured one), beside the bare window's
// page drawn.
// A returning user's start: a state folder configured as the wizard leaves it (recorder mode, a meetings folder of
// its own, provider keys in secrets.env), started beside a fresh one in turns, with the sound server running, with
// none, and with one that accepts the connection and never answers.
// --first-screen measures the interface's first screens alone (the wizard's and the overview's beside the bare
// window), for working on them; the budgets are read from the whole run.
// build/bin/bench-startup [--runs N] [--idle SECONDS] [--first-screen]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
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

// The physical pages the processes map, each counted once however many of them map it, in MB: unlike PSS it does
// not move when other programs map the same libraries (another WebKit window on a busy machine). Nothing when the
// kernel hides page frame numbers (reading them needs CAP_SYS_ADMIN).
std::optional<double> distinct_mb(const std::vector<pid_t>& pids) {
    std::set<std::uint64_t> frames;
    for (pid_t pid : pids) {
        const std::string dir = "/proc/" + std::to_string(pid);
        int fd = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        std::ifstream maps(dir + "/maps");
        std::vector<std::uint64_t> entries;
        for (std::string line; std::getline(maps, line);) {
            std::uint64_t from = 0, to = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2 || to <= from) continue;
            entries.resize((to - from) / 4096);
            ssize_t got = ::pread(fd, entries.data(), entries.size() * 8, static_cast<off_t>(from / 4096 * 8));
            for (ssize_t i = 0; i < got / 8; ++i)
                if (entries[i] >> 63 && (entries[i] & ((1ULL << 55) - 1))) frames.insert(entries[i] & ((1ULL << 55) - 1));
        }
        ::close(fd);
    }
    if (frames.empty()) return std::nullopt;
    return static_cast<double>(frames.size()) * 4096 / (1024.0 * 1024.0);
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

// How a mode knows how far its start has come: the times of its marks after the launch, in seconds, or nothing
// when it never got there. Headless: the printed address answers with the page.
using Marks = std::vector<double>;
using Ready = std::function<std::optional<Marks>(Started&)>;

std::optional<Marks> headless_served(Started& s) {
    for (;;) {
        auto line = read_line(s.out, std::chrono::seconds(60));
        if (!line) return std::nullopt;
        // "http://127.0.0.1:PORT/#token=…"
        if (!line->starts_with("http://127.0.0.1:")) continue;
        int port = std::atoi(line->c_str() + 17);
        auto page = kv::bridge::http_get(static_cast<std::uint16_t>(port), "/");
        if (!page || page->status != 200 || page->body.empty()) return std::nullopt;
        return Marks{seconds_since(s.at)};
    }
}

// Windowed: the lines the window prints as its first frame and the page's first drawn frame reach the screen.
std::optional<Marks> window_drawn(Started& s) {
    std::optional<double> shown;
    for (;;) {
        auto line = read_line(s.out, std::chrono::seconds(60));
        if (!line) return std::nullopt;
        if (*line == "окно показано") shown = seconds_since(s.at);
        if (*line == "страница нарисована") {
            double drawn = seconds_since(s.at);
            return Marks{shown.value_or(drawn), drawn};
        }
    }
}

// The page's own marks of its start, in the order they come, as the line after "интерфейс нарисован" names them
// (milliseconds from the page's navigation).
constexpr const char* kPageMarks[] = {"paint", "entry", "bridge", "state", "asked", "script", "render", "drawn"};
constexpr std::size_t kFirstPageMark = 3;  // where they start in a windowed start's marks

// Windowed, to the interface's first screen: the window's two marks, the page's report and then the page's own
// marks (NaN where the page did not send one).
std::optional<Marks> interface_drawn(Started& s) {
    std::optional<double> shown, drawn;
    for (;;) {
        auto line = read_line(s.out, std::chrono::seconds(60));
        if (!line) return std::nullopt;
        if (*line == "окно показано") shown = seconds_since(s.at);
        if (*line == "страница нарисована") drawn = seconds_since(s.at);
        if (*line == "интерфейс нарисован") {
            double first = seconds_since(s.at);
            Marks marks{shown.value_or(first), drawn.value_or(first), first};
            std::map<std::string, double> page;
            if (auto next = read_line(s.out, std::chrono::seconds(2)); next && next->starts_with("отметки страницы")) {
                std::istringstream in(next->substr(next->find(':') + 1));
                for (std::string pair; in >> pair;)
                    if (auto eq = pair.find('='); eq != std::string::npos)
                        page[pair.substr(0, eq)] = std::atof(pair.c_str() + eq + 1);
            }
            for (const char* name : kPageMarks)
                marks.push_back(page.contains(name) ? page[name] : std::numeric_limits<double>::quiet_NaN());
            return marks;
        }
    }
}

struct Mode {
    fs::path exe;
    std::string name;               // "headless"
    std::vector<std::string> args;  // {"--headless"}
    std::vector<std::string> env;   // added to the common environment
    Ready ready;
};

struct Measured {
    std::vector<Marks> marks;  // one per counted start
    std::vector<double> floor_s, floor_mb;
    // The last start's tree after the idle wait: resident and proportional memory of each process, in MB.
    std::vector<std::tuple<std::string, double, double>> tree;
    std::optional<double> distinct;  // the tree's distinct physical pages, MB
    std::size_t libs = 0;

    double mark(std::size_t i) const {
        std::vector<double> v;
        for (const auto& m : marks) v.push_back(m.at(i));
        return kv::bench::quantile(v, 0.5);
    }
    double rss_mb() const {
        double sum = 0;
        for (const auto& [name, rss, pss] : tree) sum += rss;
        return sum;
    }
    double pss_mb() const {
        double sum = 0;
        for (const auto& [name, rss, pss] : tree) sum += pss;
        return sum;
    }
};

std::string process_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

double pss_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Pss:")) return static_cast<double>(std::atol(line.c_str() + 4)) / 1024.0;
    return 0;
}

// The environment with `entry` ("NAME=value") in place of any earlier value of NAME: the program reads the first.
std::vector<std::string> with(std::vector<std::string> env, const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
    return env;
}

std::optional<Measured> measure(const fs::path& program, const Mode& mode, const std::vector<std::string>& common,
                                int runs, int idle) {
    std::vector<std::string> env = common;
    for (const auto& e : mode.env) env = with(std::move(env), e);
    Measured m;
    std::optional<Started> last;
    // One start first, not counted: the state folder is made and the files are in the page cache.
    for (int i = -1; i < runs; ++i) {
        auto f = version_run(program, env);
        auto s = start(mode.exe, mode.args, env);
        if (!f || !s) {
            std::fprintf(stderr, "%s did not start\n", mode.exe.c_str());
            return std::nullopt;
        }
        auto marks = mode.ready(*s);
        if (!marks) {
            std::fprintf(stderr, "the %s start never came to its page\n", mode.name.c_str());
            stop(*s);
            return std::nullopt;
        }
        if (i >= 0) {
            m.marks.push_back(*marks);
            m.floor_s.push_back(f->seconds);
            m.floor_mb.push_back(f->peak_mb);
        }
        if (i + 1 < runs) stop(*s);
        else last = *s;
    }
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    std::vector<pid_t> tree = {last->pid};
    for (pid_t p : kv::process::descendants(last->pid)) tree.push_back(p);
    for (pid_t p : tree)
        m.tree.emplace_back(process_name(p), static_cast<double>(status_kb(p, "VmRSS")) / 1024.0, pss_mb(p));
    m.distinct = distinct_mb(tree);
    m.libs = shared_objects(last->pid);
    stop(*last);
    return m;
}

struct Paired {
    double a = 0, b = 0;      // medians of mark i
    double ratio = 0;         // median of the pairs' ratios
    std::vector<Marks> a_all;  // every counted start of a, all its marks
};

// The two starts taken in turns, `runs` pairs after one uncounted pair, so both meet the same moment of a noisy
// machine: the medians of mark `i` (a's and b's) and of each pair's ratio (a's over b's), or nothing when a start
// failed.
std::optional<Paired> paired(const Mode& a, const Mode& b, const std::vector<std::string>& common, int runs,
                             std::size_t i, std::size_t j) {
    std::vector<double> ratios, as, bs;
    std::vector<Marks> a_all;
    for (int r = -1; r < runs; ++r) {
        double t[2] = {0, 0};
        const Mode* modes[2] = {&a, &b};
        for (int k = 0; k < 2; ++k) {
            std::vector<std::string> env = common;
            for (const auto& e : modes[k]->env) env = with(std::move(env), e);
            auto s = start(modes[k]->exe, modes[k]->args, env);
            if (!s) return std::nullopt;
            auto marks = modes[k]->ready(*s);
            stop(*s);
            std::size_t at = k == 0 ? i : j;
            if (!marks || marks->size() <= at) {
                std::fprintf(stderr, "the %s start never came to its mark\n", modes[k]->name.c_str());
                return std::nullopt;
            }
            t[k] = marks->at(at);
            if (k == 0 && r >= 0) a_all.push_back(*marks);
        }
        if (r >= 0 && t[1] > 0) {
            ratios.push_back(t[0] / t[1]);
            as.push_back(t[0]);
            bs.push_back(t[1]);
        }
    }
    return Paired{kv::bench::quantile(as, 0.5), kv::bench::quantile(bs, 0.5), kv::bench::quantile(ratios, 0.5),
                  std::move(a_all)};
}

std::optional<double> paired_ratio(const Mode& a, const Mode& b, const std::vector<std::string>& common, int runs,
                                   std::size_t i) {
    auto p = paired(a, b, common, runs, i, i);
    if (!p) return std::nullopt;
    return p->ratio;
}

// Where the time after the start mark's first paint goes, by the page's own marks: the median of each mark's
// distance from that paint, in milliseconds, over the starts that sent both.
void print_page_marks(const std::string& what, const std::vector<Marks>& all) {
    const char* said[] = {"",
                          "entry script running",
                          "bridge open",
                          "first state in",
                          "interface script asked for",
                          "interface script running",
                          "first screen rendered",
                          "first screen drawn"};
    std::string line = "page marks (" + what + "), ms after the start mark's paint, " + "median of " +
                       std::to_string(all.size()) + ":";
    bool any = false;
    for (std::size_t k = 1; k < std::size(kPageMarks); ++k) {
        std::vector<double> v;
        for (const Marks& m : all)
            if (m.size() > kFirstPageMark + k && !std::isnan(m[kFirstPageMark]) && !std::isnan(m[kFirstPageMark + k]))
                v.push_back(m[kFirstPageMark + k] - m[kFirstPageMark]);
        if (v.empty()) continue;
        any = true;
        char figure[32];
        std::snprintf(figure, sizeof figure, " %+.0f,", kv::bench::quantile(v, 0.5));
        line += " " + std::string(said[k]) + figure;
    }
    if (!any) return;
    line.pop_back();
    std::printf("%s\n", line.c_str());
}

// One command of the running instance through korvane-call; true when it answered.
bool call(const fs::path& exe, const std::vector<std::string>& env, const std::string& command, const std::string& args) {
    auto s = start(exe.parent_path() / "korvane-call", {command, args}, env);
    if (!s) return false;
    char buf[4096];
    while (::read(s->out, buf, sizeof buf) > 0) {
    }
    ::close(s->out);
    int status = 0;
    ::waitpid(s->pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A state folder as a returning user has it: the wizard finished in recorder mode through the bridge (as the page
// finishes it), a meetings folder chosen, and the provider keys in secrets.env (where they go with no keyring).
bool configure(const fs::path& exe, const std::vector<std::string>& env, const fs::path& state, const fs::path& meetings) {
    auto s = start(exe, {"--headless"}, env);
    if (!s) return false;
    bool ok = headless_served(*s).has_value();
    ok = ok && call(exe, env, "finish_setup", R"({"mode":"recorder","autostart":false})");
    ok = ok && call(exe, env, "set_meetings_folder", "{\"path\":\"" + meetings.string() + "\"}");
    stop(*s);
    std::ofstream keys(state / "secrets.env");
    keys << "ANTHROPIC_API_KEY=sk-ant-bench-not-a-key\nOPENAI_API_KEY=sk-bench-not-a-key\n";
    keys.close();
    fs::permissions(state / "secrets.env", fs::perms::owner_read | fs::perms::owner_write);
    return ok && keys.good();
}

// A sound server that takes the connection and never says a word: the kernel queues the connection, nobody reads.
struct SilentServer {
    int fd = -1;
    std::uint16_t port = 0;
    SilentServer() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~SilentServer() {
        if (fd >= 0) ::close(fd);
    }
};

// The X display the windowed start opens on, and the window manager started on a private one.
struct Display {
    std::string name;
    pid_t wm = -1;
    ~Display() {
        if (wm > 0) {
            ::kill(wm, SIGTERM);
            ::waitpid(wm, nullptr, 0);
        }
    }
};

bool window_manager_runs(const std::string& display) {
    pid_t pid = -1;
    std::string d = "DISPLAY=" + display, path = "PATH=/usr/bin:/bin";
    std::vector<char*> argv{const_cast<char*>("wmctrl"), const_cast<char*>("-m"), nullptr};
    std::vector<char*> envp{d.data(), path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawnp(&pid, "wmctrl", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void start_window_manager(Display& display) {
    if (window_manager_runs(display.name)) return;
    std::string d = "DISPLAY=" + display.name, path = "PATH=/usr/bin:/bin";
    std::vector<char*> argv{const_cast<char*>("openbox"), nullptr};
    std::vector<char*> envp{d.data(), path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawnp(&display.wm, "openbox", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        display.wm = -1;
        return;
    }
    for (int i = 0; i < 100 && !window_manager_runs(display.name); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    int idle = 5;
    bool first_screen_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--idle" && i + 1 < argc) idle = std::max(0, std::atoi(argv[++i]));
        else if (a == "--first-screen") first_screen_only = true;
    }
    // The windowed start needs a display: the user's, or the private one of scripts/with-services.
    Display display;
    if (const char* d = std::getenv("DISPLAY"); d && *d) {
        display.name = d;
    } else if (const char* t = std::getenv("KV_TEST_DISPLAY"); t && *t) {
        display.name = t;
        start_window_manager(display);
    } else {
        const fs::path self = fs::read_symlink("/proc/self/exe");
        const fs::path services = self.parent_path().parent_path().parent_path() / "scripts/with-services";
        if (!std::getenv("KV_BENCH_SERVICES") && fs::exists(services)) {
            ::setenv("KV_BENCH_SERVICES", "1", 1);
            std::vector<std::string> args{services.string(), self.string()};
            for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
            std::vector<char*> c_args;
            for (std::string& a : args) c_args.push_back(a.data());
            c_args.push_back(nullptr);
            ::execv(c_args[0], c_args.data());
        }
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

    std::string median = "median of " + std::to_string(runs);
    std::optional<Measured> headless;
    if (!first_screen_only) headless = measure(exe, {exe, "headless", {"--headless"}, {}, headless_served}, env, runs, idle);
    if (!first_screen_only && !headless) return 1;
    if (headless) {
    kv::bench::print({"start to page served (headless), " + median, headless->mark(0), "s", "korvane --version",
                      kv::bench::quantile(headless->floor_s, 0.5), "≤ 0.3 s"});
    kv::bench::print({"resident memory after " + std::to_string(idle) + " s idle (headless)", headless->rss_mb(), "MB",
                      "korvane --version peak", kv::bench::quantile(headless->floor_mb, 0.5), "≤ 30 MB"});
    std::printf("shared objects mapped (headless): %zu\n", headless->libs);
    {
        // Each start beside the --version run just before it.
        std::vector<double> ratios;
        for (std::size_t i = 0; i < headless->marks.size(); ++i)
            if (headless->floor_s[i] > 0) ratios.push_back(headless->marks[i].at(0) / headless->floor_s[i]);
        kv::bench::print_ratio("start to page served / korvane --version, " + median, kv::bench::quantile(ratios, 0.5),
                               1.5);
    }
    }

    // A returning user's start beside a fresh one, in turns, with each kind of sound server.
    const fs::path configured_state = home / "configured";
    std::vector<std::string> configured_env = {"KORVANE_STATE_DIR=" + configured_state.string()};
    if (!configure(exe, with(env, configured_env[0]), configured_state, home / "Встречи")) {
        std::fprintf(stderr, "the configured state folder could not be made\n");
        return 1;
    }
    SilentServer silent;
    struct Sound {
        std::string name;
        std::vector<std::string> env;
    };
    std::vector<Sound> sounds = {{"sound server running", {}},
                                 {"no sound server", {"PULSE_SERVER=unix:" + (home / "no-sound-server").string()}},
                                 {"sound server never answering",
                                  {"PULSE_SERVER=tcp:127.0.0.1:" + std::to_string(silent.port)}}};
    // The private sound server of scripts/with-services admits the clients that show its cookie.
    if (const char* test_home = std::getenv("KV_TEST_HOME"))
        sounds[0].env.push_back("PULSE_COOKIE=" + (fs::path(test_home) / ".config/pulse/cookie").string());
    for (const Sound& sound : sounds) {
        if (first_screen_only) break;
        std::vector<std::string> configured_sound = sound.env;
        configured_sound.push_back(configured_env[0]);
        Mode fresh{exe, "headless", {"--headless"}, sound.env, headless_served};
        Mode configured{exe, "configured headless", {"--headless"}, configured_sound, headless_served};
        auto p = paired(configured, fresh, env, runs, 0, 0);
        if (!p) return 1;
        kv::bench::print({"configured start to page served (headless), " + sound.name, p->a, "s",
                          "a fresh state folder", p->b, "≤ 1.5 × fresh"});
        kv::bench::print_ratio("configured / fresh (headless), " + sound.name + ", in turns", p->ratio, 1.5);
    }

    if (display.name.empty()) {
        std::printf("windowed start not measured: no X display (and scripts/with-services not found)\n");
        return 0;
    }
    std::vector<std::string> x = {"DISPLAY=" + display.name, "NO_AT_BRIDGE=1"};
    Mode bare{exe.parent_path() / "bench-window-floor", "floor", {}, x, window_drawn};
    Mode wizard{exe, "windowed wizard", {}, x, interface_drawn};
    std::vector<std::string> configured_x = x;
    configured_x.push_back(configured_env[0]);
    Mode overview{exe, "windowed overview", {}, configured_x, interface_drawn};
    // The interface's first screen, beside the bare window's page drawn: the wizard, then the overview.
    auto first_screens = [&] {
        for (const Mode* m : {&wizard, &overview}) {
            auto p = paired(*m, bare, env, runs, 2, 1);
            if (!p) return false;
            std::string what = m == &wizard ? "fresh: the wizard" : "configured: the overview";
            kv::bench::print({"start to interface's first screen (" + what + ")", p->a, "s",
                              "the shell alone, page drawn", p->b, "≤ 0.85 s on an idle machine"});
            kv::bench::print_ratio("interface's first screen / the shell's page drawn (" + what + ")", p->ratio, 1.15);
            print_page_marks(what, p->a_all);
        }
        return true;
    };
    if (first_screen_only) return first_screens() ? 0 : 1;
    auto window = measure(exe, {exe, "windowed", {}, x, window_drawn}, env, runs, idle);
    if (!window) return 1;
    auto floor = measure(exe, {exe.parent_path() / "bench-window-floor", "floor", {}, x, window_drawn}, env, runs, idle);
    if (!floor) return 1;
    std::string shell = "the shell alone, a one-line page";
    kv::bench::print({"start to window shown (windowed), " + median, window->mark(0), "s", shell, floor->mark(0), ""});
    kv::bench::print({"start to page drawn (windowed), " + median, window->mark(1), "s", shell, floor->mark(1),
                      "≤ 0.75 s on an idle machine"});
    std::string idle_s = std::to_string(idle) + " s idle";
    // Each process's resident pages summed, the libraries all three map counted three times: a figure to watch, not
    // one to budget (the window's memory budget is the PSS ratio below).
    kv::bench::print({"resident memory, whole tree, after " + idle_s + " (windowed)", window->rss_mb(), "MB", shell,
                      floor->rss_mb(), ""});
    kv::bench::print({"proportional memory (PSS), whole tree (windowed)", window->pss_mb(), "MB", shell,
                      floor->pss_mb(), "≤ 1.12 × the shell alone"});
    if (floor->pss_mb() > 0)
        kv::bench::print_ratio("PSS, whole tree / the shell alone (windowed)", window->pss_mb() / floor->pss_mb(),
                               1.12);
    if (window->distinct && floor->distinct) {
        kv::bench::print({"distinct physical pages, whole tree (windowed)", *window->distinct, "MB", shell,
                          *floor->distinct, ""});
        std::printf("distinct pages, whole tree / the shell alone (windowed): %.3f × (steady where PSS moves with "
                    "other programs)\n", *window->distinct / *floor->distinct);
    }
    {
        Mode windowed{exe, "windowed", {}, x, window_drawn};
        auto ratio = paired_ratio(windowed, bare, env, runs, 1);
        if (!ratio) return 1;
        kv::bench::print_ratio("page drawn / the shell alone, taken in turns, " + median, *ratio, 1.3);

        if (!first_screens()) return 1;
        // A returning user's window beside a fresh one's, to the page drawn and to the first screen; then both
        // with a sound server that never answers, which a start must not wait for either.
        for (std::size_t mark : {std::size_t{1}, std::size_t{2}}) {
            auto p = paired(overview, wizard, env, runs, mark, mark);
            if (!p) return 1;
            std::string what = mark == 1 ? "page drawn" : "interface's first screen";
            kv::bench::print({"configured start to " + what + " (windowed)", p->a, "s", "a fresh state folder", p->b,
                              "≤ 1.5 × fresh"});
            kv::bench::print_ratio("configured / fresh (windowed, " + what + "), in turns", p->ratio, 1.5);
        }
        const std::string& mute = sounds[2].env.front();
        Mode wizard_mute = wizard, overview_mute = overview;
        wizard_mute.env.push_back(mute);
        overview_mute.env.push_back(mute);
        for (const Mode* m : {&wizard_mute, &overview_mute}) {
            auto p = paired(*m, bare, env, runs, 2, 1);
            if (!p) return 1;
            std::string what = m == &wizard_mute ? "fresh" : "configured";
            kv::bench::print({"start to interface's first screen (" + what + ", " + sounds[2].name + ")", p->a, "s",
                              "the shell alone, page drawn", p->b, "≤ 1.5 × the shell"});
        }
        if (auto p = paired(overview_mute, wizard_mute, env, runs, 2, 2); p)
            kv::bench::print_ratio("configured / fresh (windowed, first screen, " + sounds[2].name + ")", p->ratio, 1.5);
        else
            return 1;
    }
    auto tree = [&](const char* what, const Measured& m) {
        std::printf("%s after %s:", what, idle_s.c_str());
        for (const auto& [name, rss, pss] : m.tree) std::printf("  %s %.1f MB (PSS %.1f)", name.c_str(), rss, pss);
        std::printf("\n");
    };
    tree("windowed tree", *window);
    tree("floor tree", *floor);
    std::printf("shared objects mapped (windowed): %zu\n", window->libs);
    return 0;
}
