#include "testing/syscall_trace.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testing/testing.h"

namespace kv::testing {

namespace {

// The tracer of the calling thread, 0 when there is none.
int tracer_of_this_thread() {
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("TracerPid:")) return std::stoi(line.substr(10));
    return 0;
}

}  // namespace

std::optional<SyscallTrace> SyscallTrace::start(const std::string& calls) {
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer ends a traced process (and the sanitized children it starts) with a fatal error at exit.
    return std::nullopt;
#endif
    auto strace = process::find_program("strace", process::app_path());
    if (!strace) return std::nullopt;
    SyscallTrace t;
    t.tid_ = static_cast<int>(::gettid());
    t.log_ = fmt::format("/tmp/kv-strace-{}-{}.log", ::getpid(), t.tid_);
    process::Command c(*strace);
    c.arg("-qq").arg("-f").arg("-y").arg("-e").arg("trace=" + calls).arg("-o").arg(t.log_);
    c.arg("-p").arg(std::to_string(::getpid()));
    auto child = process::Child::spawn(std::move(c));
    if (!child) return std::nullopt;
    t.tracer_ = std::make_shared<process::Child>(std::move(*child));
    if (!eventually([&] { return tracer_of_this_thread() == t.tracer_->pid() || t.tracer_->try_wait(); }) ||
        tracer_of_this_thread() != t.tracer_->pid())
        return std::nullopt;
    return t;
}

std::vector<std::string> SyscallTrace::stop() {
    // strace detaches on SIGINT and writes out what it has.
    ::kill(tracer_->pid(), SIGINT);
    tracer_->wait_blocking();
    std::vector<std::string> mine;
    std::ifstream in(log_);
    const std::string prefix = std::to_string(tid_) + " ";
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) mine.push_back(line.substr(prefix.size()));
    ::unlink(log_.c_str());
    return mine;
}

}  // namespace kv::testing
