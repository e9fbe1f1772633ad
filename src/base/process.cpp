#include "base/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "base/text.h"

extern char** environ;

namespace kv::process {

namespace asio = boost::asio;
using namespace std::chrono;

// ---------------------------------------------------------------------------------------------------
// The application's PATH

namespace {
std::mutex g_path_m;
bool g_path_loaded = false;
std::optional<std::string> g_path;

void load_path_locked() {
    if (g_path_loaded) return;
    g_path_loaded = true;
    if (const char* p = std::getenv("PATH")) g_path = p;
}
}  // namespace

std::optional<std::string> app_path() {
    std::lock_guard l(g_path_m);
    load_path_locked();
    return g_path;
}

void set_app_path(std::optional<std::string> value) {
    std::lock_guard l(g_path_m);
    g_path_loaded = true;
    g_path = std::move(value);
}

Environment app_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    if (auto p = app_path()) env["PATH"] = *p;
    else env.erase("PATH");
    return env;
}

// ---------------------------------------------------------------------------------------------------
// The observer of children's runs

namespace {
// The flag keeps the start of an unobserved child to one relaxed load.
std::atomic<bool> g_observed{false};
std::mutex g_observer_m;
std::shared_ptr<const ChildObserver> g_observer;

std::shared_ptr<const ChildObserver> current_observer() {
    std::lock_guard l(g_observer_m);
    return g_observer;
}
}  // namespace

void set_child_observer(ChildObserver observer) {
    std::lock_guard l(g_observer_m);
    g_observer = observer ? std::make_shared<const ChildObserver>(std::move(observer)) : nullptr;
    g_observed.store(g_observer != nullptr, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------------
// Texts

std::string ProcessError::message() const {
    switch (kind) {
        case NotFound: return fmt::format("программа {} не найдена", program);
        case TimedOut:
            if (limit.count() % 1000 == 0)
                return fmt::format("{} не завершилась за {} с", program, limit.count() / 1000);
            return fmt::format("{} не завершилась за {} мс", program, limit.count());
        case Io: return fmt::format("{}: ошибка ввода-вывода: {}", program, detail);
        case Stopped: return fmt::format("{} не запущена: Korvane завершает работу", program);
        case Spawn: break;
    }
    return fmt::format("не запустить {}: {}", program, detail);
}

std::string ExitStatus::describe() const {
    if (code) return fmt::format("код {}", *code);
    if (signal) return fmt::format("сигнал {}", *signal);
    return "неизвестно";
}

// ---------------------------------------------------------------------------------------------------
// LineReader

void LineReader::feed(std::string_view bytes, std::vector<std::string>& lines) {
    // What is pending holds no line feed: only the new bytes are searched.
    std::size_t scan = pending_.size();
    pending_.append(bytes);
    std::size_t start = 0;
    for (;;) {
        auto nl = pending_.find('\n', scan);
        std::size_t end = nl == std::string::npos ? pending_.size() : nl;
        if (end - start > max_line_) {
            // Cut before a continuation byte, so the piece ends with a whole character.
            std::size_t cut = start + max_line_;
            while (cut > start && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) --cut;
            if (cut == start) cut = start + max_line_;
            lines.push_back(text::from_utf8_lossy(std::string_view(pending_).substr(start, cut - start)) +
                            std::string(kCutMark));
            start = cut;
            scan = end;  // no line feed before it: the next search starts there
            continue;
        }
        if (nl == std::string::npos) break;
        std::string_view line(pending_.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(text::from_utf8_lossy(line));
        start = scan = nl + 1;
    }
    pending_.erase(0, start);
}

std::optional<std::string> LineReader::finish() {
    if (pending_.empty()) return std::nullopt;
    // Only a CR that stood before a line feed belongs to the line end; a last line ending in CR keeps it.
    auto out = text::from_utf8_lossy(pending_);
    pending_.clear();
    return out;
}

// ---------------------------------------------------------------------------------------------------
// /proc helpers

namespace {

// State letter and parent pid from /proc/<pid>/stat; the command name may hold spaces and ")".
bool read_stat(pid_t pid, char& state, pid_t& ppid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    std::string_view s(buf, static_cast<std::size_t>(n));
    auto rp = s.rfind(')');
    if (rp == std::string_view::npos || rp + 4 >= s.size()) return false;
    state = s[rp + 2];
    auto rest = s.substr(rp + 4);
    int v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc()) return false;
    ppid = v;
    return true;
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR* d = ::opendir("/proc");
    if (!d) return pids;
    while (auto* e = ::readdir(d)) {
        int v = 0;
        auto len = std::strlen(e->d_name);
        auto [p, ec] = std::from_chars(e->d_name, e->d_name + len, v);
        if (ec == std::errc() && p == e->d_name + len && v > 0) pids.push_back(v);
    }
    ::closedir(d);
    return pids;
}

}  // namespace

std::vector<pid_t> descendants(pid_t pid) {
    std::multimap<pid_t, pid_t> children;
    for (pid_t p : all_pids()) {
        char st;
        pid_t pp;
        if (read_stat(p, st, pp) && st != 'Z' && st != 'X') children.emplace(pp, p);
    }
    std::vector<pid_t> out;
    std::deque<pid_t> todo{pid};
    while (!todo.empty()) {
        auto cur = todo.front();
        todo.pop_front();
        auto [b, e] = children.equal_range(cur);
        for (auto it = b; it != e; ++it) {
            if (std::find(out.begin(), out.end(), it->second) != out.end()) continue;
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

bool is_alive(pid_t pid) {
    char st;
    pid_t pp;
    if (!read_stat(pid, st, pp)) return false;
    return st != 'Z' && st != 'X';
}

void kill_tree(pid_t pid) {
    if (pid <= 0) return;
    // Stop first so that nobody forks behind our back, then kill everyone seen.
    auto kids = descendants(pid);
    ::kill(pid, SIGSTOP);
    for (auto k : kids) ::kill(k, SIGSTOP);
    for (auto k : descendants(pid))
        if (std::find(kids.begin(), kids.end(), k) == kids.end()) kids.push_back(k);
    if (::getpgid(pid) == pid) ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    for (auto k : kids) ::kill(k, SIGKILL);
}

std::optional<std::string> find_program(std::string_view name, std::optional<std::string_view> path) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) return std::string(name);
    std::string_view list = path ? *path : std::string_view("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    for (;;) {
        auto colon = list.find(':', start);
        auto dir = list.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        std::string candidate = dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
        struct stat sb{};
        if (::stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return dir.empty() ? "./" + candidate : candidate;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Child

struct Child::Impl {
    std::string program;
    pid_t pid = -1;
    int pidfd = -1;
    bool kill_on_drop = true;
    StopFlag stop_flag;  // its rise ends every wait by killing the child
    bool stopped() const { return stop_flag && stop_flag->load(); }
    // Set when an observer was installed at the start: the child's run is reported once its end is learnt.
    std::optional<steady_clock::time_point> observed_since;

    // The exit is learnt without reaping (WNOWAIT): the zombie keeps its number, and with it the number of
    // its process group, from being given to anybody else until the handle is dropped. Only then is it
    // reaped, after the last signal to that number.
    std::mutex m;
    bool exited = false;  // the status is known
    bool gone = false;    // reaped: the number may be another process's now
    ExitStatus status;

    // Output, owned by the reader thread until it ends.
    int out_fd = -1, err_fd = -1, stop_fd = -1;
    bool capture = true;
    bool capture_err = true;
    std::size_t limit = 0;
    std::function<void(Stream, std::string)> on_line;
    std::thread io;
    std::mutex io_m;
    std::condition_variable io_cv;
    bool drained = true;
    std::string out, err;

    ~Impl() {
        if (io.joinable()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
            io.join();
        }
        if (stop_fd >= 0) ::close(stop_fd);
        if (pidfd >= 0) ::close(pidfd);
    }

    std::optional<ExitStatus> reap(bool block) {
        std::optional<ExitStatus> learnt;
        bool first = false;
        {
            std::lock_guard l(m);
            first = !exited;
            learnt = reap_locked(block);
        }
        if (first && learnt && observed_since) report(*learnt);
        return learnt;
    }

    void report(const ExitStatus& s) {
        auto wall = duration_cast<nanoseconds>(steady_clock::now() - *observed_since);
        if (auto observer = current_observer()) (*observer)(ChildRun{program, wall, s});
    }

    std::optional<ExitStatus> reap_locked(bool block) {
        if (exited) return status;
        siginfo_t si{};
        int r;
        for (;;) {
            r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si,
                         WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
            if (r >= 0) break;
            if (errno == EINTR) continue;
            // An async wait made the shared descriptor non-blocking, and a blocking wait on it then answers
            // EAGAIN while the child runs: wait for it to become readable instead.
            if (errno == EAGAIN && block) {
                poll_exit(-1);
                continue;
            }
            break;
        }
        if (r < 0) {
            // Someone else reaped it (should not happen); report the exit as unknown.
            exited = gone = true;
            return status;
        }
        if (si.si_pid == 0) return std::nullopt;
        if (si.si_code == CLD_EXITED) status.code = si.si_status;
        else status.signal = si.si_status;
        exited = true;
        return status;
    }

    // Reaps the exited child for good.
    void release() {
        std::lock_guard l(m);
        if (gone) return;
        siginfo_t si{};
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si, WEXITED) < 0) {
            if (errno == EAGAIN) poll_exit(-1);
            else if (errno != EINTR) break;
        }
        gone = true;
    }

    bool poll_exit(int timeout_ms) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, timeout_ms);
        while (r < 0 && errno == EINTR);
        return r > 0;
    }

    void kill_all() {
        {
            // The lock keeps the reap from slipping in between: until then the number is still ours, even
            // when the child has exited, so its group and its descendants are too. Once reaped, nothing is sent.
            std::lock_guard l(m);
            if (gone) return;
            auto kids = descendants(pid);
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            // The group outlives its leader while a grandchild is in it.
            ::killpg(pid, SIGKILL);
            for (auto k : kids) ::kill(k, SIGKILL);
        }
        reap(true);
    }

    void deliver(Stream s, LineReader& reader, std::string_view bytes, bool eof) {
        if (capture && !bytes.empty() && (s == Stream::Stdout || capture_err)) {
            std::lock_guard l(io_m);
            auto& buf = s == Stream::Stdout ? out : err;
            if (buf.size() < limit) buf.append(bytes.substr(0, std::min(bytes.size(), limit - buf.size())));
        }
        if (!on_line) return;
        std::vector<std::string> lines;
        reader.feed(bytes, lines);
        if (eof)
            if (auto last = reader.finish()) lines.push_back(std::move(*last));
        for (auto& line : lines) on_line(s, std::move(line));
    }

    void io_loop() {
        pthread_setname_np(pthread_self(), "kv-proc-io");
        LineReader readers[2];
        int fds[2] = {out_fd, err_fd};
        char buf[65536];
        // Once told to stop (the handle is dropped, the child has ended or was killed), what the child wrote
        // before its end is still read, its last line without a line feed included; a descendant that keeps
        // writing to the inherited stream gets a bounded number of reads, never the thread.
        bool draining = false;
        int drain_reads = 256;
        for (;;) {
            pollfd p[3];
            int n = 0;
            int which[3];
            for (int i = 0; i < 2; ++i)
                if (fds[i] >= 0) { p[n] = {fds[i], POLLIN, 0}; which[n++] = i; }
            if (n == 0) break;
            if (draining && drain_reads-- == 0) break;
            if (!draining) {
                p[n] = {stop_fd, POLLIN, 0};
                which[n++] = -1;
            }
            int r = ::poll(p, static_cast<nfds_t>(n), draining ? 0 : -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (r == 0 && draining) break;  // nothing more was written
            bool stop = false;
            for (int k = 0; k < n; ++k) {
                if (!p[k].revents) continue;
                if (which[k] < 0) { stop = true; continue; }
                int i = which[k];
                ssize_t got = ::read(fds[i], buf, sizeof buf);
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                Stream s = i == 0 ? Stream::Stdout : Stream::Stderr;
                if (got <= 0) {
                    deliver(s, readers[i], {}, true);
                    ::close(fds[i]);
                    fds[i] = -1;
                } else {
                    deliver(s, readers[i], std::string_view(buf, static_cast<std::size_t>(got)), false);
                }
            }
            if (stop) draining = true;
        }
        for (int& fd : fds)
            if (fd >= 0) ::close(fd);
        {
            std::lock_guard l(io_m);
            drained = true;
        }
        io_cv.notify_all();
    }
};

namespace {

// What a new child does between clone and exec. It shares our memory until the exec, so it makes only calls
// that are safe there, and reports a failure through `error` before it exits.
struct SpawnPlan {
    const char* exe = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;     // none: ours
    int out_fd = -1, err_fd = -1;  // -1: our own streams; else above 2
    pid_t parent = 0;
    int close_limit = 0;           // descriptors to close by hand when the kernel cannot close a range
    int error = 0;
    bool cwd_failed = false;
};

[[noreturn]] void child_fails(SpawnPlan& plan, int error) {
    plan.error = error ? error : EINVAL;
    ::_exit(127);
}

int child_main(void* arg) {
    SpawnPlan& plan = *static_cast<SpawnPlan*>(arg);
    // Killed when the thread that cloned it ends, and that thread lives as long as the process. A parent killed
    // before the signal was armed shows as another parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(plan, errno);
    if (::getppid() != plan.parent) ::_exit(127);
    // Our handlers are ours: the child starts with every signal at its default, none blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < _NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setpgid(0, 0) != 0) child_fails(plan, errno);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) child_fails(plan, errno);
    if (in != 0) {
        if (::dup2(in, 0) < 0) child_fails(plan, errno);
        ::close(in);
    }
    if (plan.out_fd >= 0 && (::dup2(plan.out_fd, 1) < 0 || ::dup2(plan.err_fd, 2) < 0)) child_fails(plan, errno);
    if (plan.cwd && ::chdir(plan.cwd) != 0) {
        plan.cwd_failed = true;
        child_fails(plan, errno);
    }
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
        for (int fd = 3; fd < plan.close_limit; ++fd) ::close(fd);
    ::execve(plan.exe, plan.argv, plan.envp);
    child_fails(plan, errno);
}

// Every child is cloned by this one thread, made at the first start and never ended: the parent-death signal
// belongs to the thread that cloned, and a child made by a passing thread would die with it.
class Spawner {
public:
    static Spawner& get() {
        static std::once_flag atfork;
        std::call_once(atfork, [] {
            // A forked copy of this process has no such thread: it makes its own at its first start.
            ::pthread_atfork(nullptr, nullptr, [] {
                g_lock = new std::mutex;
                g_spawner = nullptr;
            });
        });
        std::lock_guard l(*g_lock);
        if (!g_spawner) g_spawner = new Spawner;  // never freed: it serves until the process ends
        return *g_spawner;
    }

    // The child's pid, or -errno. Waits until the child has run its exec (or failed before it).
    pid_t spawn(SpawnPlan& plan) {
        Request r{&plan};
        std::unique_lock l(m_);
        if (!running_) return -EAGAIN;
        queue_.push_back(&r);
        cv_.notify_all();
        cv_.wait(l, [&] { return r.done; });
        return r.pid;
    }

private:
    struct Request {
        SpawnPlan* plan;
        pid_t pid = -1;
        bool done = false;
    };

    Spawner() {
        try {
            std::thread([this] { loop(); }).detach();
            running_ = true;
        } catch (const std::system_error&) {
        }
    }

    void loop() {
        ::pthread_setname_np(::pthread_self(), "kv-spawner");
        // No handler ever runs here, so none can run in a child that still shares our memory.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        constexpr std::size_t kStack = 256u << 10;
        void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        for (;;) {
            Request* r = nullptr;
            {
                std::unique_lock l(m_);
                cv_.wait(l, [&] { return !queue_.empty(); });
                r = queue_.front();
                queue_.pop_front();
            }
            pid_t pid = -ENOMEM;
            if (stack != MAP_FAILED) {
                r->plan->parent = ::getpid();
                // CLONE_VFORK: we go on once the child has run its exec or exited.
                pid = ::clone(child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, r->plan);
                if (pid < 0) pid = -errno;
            }
            std::lock_guard l(m_);
            r->pid = pid;
            r->done = true;
            cv_.notify_all();
        }
    }

    static inline std::mutex* g_lock = new std::mutex;
    static inline Spawner* g_spawner = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Request*> queue_;
    bool running_ = false;
};

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer takes a clone that shares our memory for a fork and then refuses every later thread, so under
// it children start through posix_spawn: the same streams, folder, group and signals, but no parent-death signal.
pid_t spawn_child(SpawnPlan& plan) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (plan.out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, plan.out_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, plan.err_fd, 2);
    }
    if (plan.cwd) posix_spawn_file_actions_addchdir_np(&actions, plan.cwd);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, plan.exe, &actions, &attr, plan.argv, plan.envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) return pid;
    plan.error = rc;
    plan.cwd_failed = plan.cwd && ::access(plan.cwd, X_OK) != 0;
    return 0;
}
#else
pid_t spawn_child(SpawnPlan& plan) { return Spawner::get().spawn(plan); }
#endif

// Moves a descriptor above the standard streams, so the child's dup2 onto 0-2 can never overwrite another one.
bool above_stdio(int& fd) {
    if (fd > 2) return true;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    ::close(fd);
    fd = moved;
    return true;
}

struct Pipe {
    int r = -1, w = -1;
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
};

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        Child old(std::move(*this));
        impl_ = std::move(o.impl_);
    }
    return *this;
}

Child::~Child() {
    if (!impl_) return;
    if (impl_->kill_on_drop) {
        impl_->kill_all();
        impl_->release();
    } else if (impl_->reap(false)) {
        impl_->release();
    } else {
        // The child lives on; a detached thread reaps it so that it does not linger as a zombie.
        int fd = ::fcntl(impl_->pidfd, F_DUPFD_CLOEXEC, 0);
        if (fd >= 0)
            std::thread([fd] {
                siginfo_t si{};
                while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &si, WEXITED) < 0 && errno == EINTR) {}
                ::close(fd);
            }).detach();
    }
}

std::expected<Child, ProcessError> Child::spawn(Command cmd) {
    auto fail = [&](ProcessError::Kind k, int err) {
        return std::unexpected(ProcessError{k, cmd.program, os_error_message(err), {}, err});
    };
    std::optional<std::string_view> path;
    if (auto it = cmd.env.find("PATH"); it != cmd.env.end()) path = it->second;
    auto exe = find_program(cmd.program, path);
    if (!exe) return std::unexpected(ProcessError{ProcessError::NotFound, cmd.program, {}, {}, ENOENT});

    std::vector<std::string> env_strings;
    env_strings.reserve(cmd.env.size());
    for (auto& [k, v] : cmd.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(cmd.program.data());
    for (auto& a : cmd.args) argv.push_back(a.data());
    argv.push_back(nullptr);

    StopFlag stop = cmd.stop ? cmd.stop : current_stop();
    if (stop && stop->load()) return std::unexpected(ProcessError{ProcessError::Stopped, cmd.program, {}, {}, 0});

    Pipe out, err;
    SpawnPlan plan;
    plan.exe = exe->c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    if (!cmd.inherit_output) {
        int po[2], pe[2];
        if (::pipe2(po, O_CLOEXEC) < 0) return fail(ProcessError::Io, errno);
        out.r = po[0], out.w = po[1];
        if (::pipe2(pe, O_CLOEXEC) < 0) return fail(ProcessError::Io, errno);
        err.r = pe[0], err.w = pe[1];
        if (!above_stdio(out.w) || !above_stdio(err.w)) return fail(ProcessError::Io, errno);
        plan.out_fd = out.w;
        plan.err_fd = err.w;
    }
    std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();
    if (cmd.cwd) plan.cwd = cwd.c_str();
    long open_max = ::sysconf(_SC_OPEN_MAX);
    plan.close_limit = static_cast<int>(std::clamp<long>(open_max, 256, 65536));

    std::optional<steady_clock::time_point> observed_since;
    if (g_observed.load(std::memory_order_relaxed)) observed_since = steady_clock::now();
    pid_t pid = spawn_child(plan);
    if (pid < 0) return fail(ProcessError::Spawn, -pid);
    if (plan.error != 0) {
        // It ended before its exec: reaped here, and the cause is its.
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        int rc = plan.error;
        if (plan.cwd_failed)
            return std::unexpected(ProcessError{ProcessError::Spawn, cmd.program,
                                                fmt::format("рабочий каталог {} недоступен", cmd.cwd->string()), {}, rc});
        if (rc == ENOENT) return std::unexpected(ProcessError{ProcessError::NotFound, cmd.program, {}, {}, ENOENT});
        return fail(ProcessError::Spawn, rc);
    }

    auto impl = std::make_unique<Impl>();
    impl->program = cmd.program;
    impl->pid = pid;
    impl->kill_on_drop = cmd.kill_on_drop;
    impl->stop_flag = std::move(stop);
    impl->observed_since = observed_since;
    impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (impl->pidfd < 0) {
        int e = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail(ProcessError::Spawn, e);
    }
    if (!cmd.inherit_output) {
        ::close(std::exchange(out.w, -1));
        ::close(std::exchange(err.w, -1));
        impl->out_fd = std::exchange(out.r, -1);
        impl->err_fd = std::exchange(err.r, -1);
        impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
        impl->capture = cmd.capture;
        impl->capture_err = cmd.capture_stderr;
        impl->limit = cmd.capture_limit;
        impl->on_line = std::move(cmd.on_line);
        impl->drained = false;
        impl->io = std::thread([p = impl.get()] { p->io_loop(); });
    }
    return Child(std::move(impl));
}

pid_t Child::pid() const { return impl_->pid; }

std::optional<ExitStatus> Child::try_wait() { return impl_->reap(false); }

namespace {
// How often a wait under a stop flag looks at it.
constexpr milliseconds kStopCheck{100};
}  // namespace

ExitStatus Child::wait_blocking() {
    const int slice = impl_->stop_flag ? static_cast<int>(kStopCheck.count()) : -1;
    while (!impl_->poll_exit(slice)) {
        {
            std::lock_guard l(impl_->m);
            if (impl_->exited) break;
        }
        if (impl_->stopped()) {
            impl_->kill_all();
            break;
        }
    }
    return *impl_->reap(true);
}

std::optional<ExitStatus> Child::wait_for(milliseconds limit) {
    if (auto s = try_wait()) return s;
    const auto end = steady_clock::now() + limit;
    for (;;) {
        auto left = std::max<milliseconds::rep>(0, duration_cast<milliseconds>(end - steady_clock::now()).count());
        if (impl_->stop_flag) left = std::min(left, kStopCheck.count());
        if (impl_->poll_exit(static_cast<int>(left))) return impl_->reap(true);
        if (impl_->stopped()) {
            impl_->kill_all();
            return impl_->reap(true);
        }
        if (steady_clock::now() >= end) return try_wait();
    }
}

Task<ExitStatus> Child::wait() {
    // Named locals, not an if-initialiser: GCC 12 loses the value of the latter in a co_return.
    std::optional<ExitStatus> done = try_wait();
    if (done) co_return *done;
    int fd = ::fcntl(impl_->pidfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        // No descriptor to wait on (the process is out of them): look again and again, each time after a timer,
        // so that a time-out or an abort still ends the wait.
        auto nap = milliseconds(1);
        for (;;) {
            done = try_wait();
            if (done) co_return *done;
            co_await sleep_for(nap);
            nap = std::min(nap * 2, milliseconds(50));
        }
    }
    asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, fd);
    co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    co_return *impl_->reap(true);
}

void Child::kill() { impl_->kill_all(); }

Output Child::take_output(milliseconds limit) {
    Output o;
    o.status = wait_blocking();
    std::unique_lock l(impl_->io_m);
    impl_->io_cv.wait_for(l, limit, [&] { return impl_->drained; });
    o.out = std::move(impl_->out);
    o.err = std::move(impl_->err);
    impl_->out.clear();
    impl_->err.clear();
    return o;
}

std::expected<Output, ProcessError> run(Command cmd, milliseconds limit) {
    auto start = steady_clock::now();
    std::string program = cmd.program;
    auto child = Child::spawn(std::move(cmd));
    if (!child) return std::unexpected(child.error());
    if (!child->wait_for(limit)) {
        child->kill();
        return std::unexpected(ProcessError{ProcessError::TimedOut, program, {}, limit});
    }
    auto left = limit - duration_cast<milliseconds>(steady_clock::now() - start);
    return child->take_output(std::max(left, milliseconds(100)));
}

Task<std::expected<Output, ProcessError>> run_async(Command cmd, milliseconds limit) {
    auto start = steady_clock::now();
    std::string program = cmd.program;
    auto child = Child::spawn(std::move(cmd));
    if (!child) co_return std::unexpected(child.error());
    auto waiting = child->wait();
    auto op = timeout(limit, std::move(waiting));
    auto status = co_await std::move(op);
    if (!status) {
        co_await spawn_blocking([&] { child->kill(); });
        co_return std::unexpected(ProcessError{ProcessError::TimedOut, program, {}, limit});
    }
    auto left = std::max(limit - duration_cast<milliseconds>(steady_clock::now() - start), milliseconds(100));
    co_return co_await spawn_blocking([&] { return child->take_output(left); });
}

}  // namespace kv::process
