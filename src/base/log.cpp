#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kv::log {

namespace {

std::mutex sink_mutex;
Capture* current = nullptr;  // guarded by sink_mutex

void write_line(int fd, std::FILE* stream, std::string_view text) {
    std::string line(text);
    line += '\n';
    // Whatever stdio still holds for the stream goes first, so the order on the terminal stays the order of calls.
    std::fflush(stream);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void write(Level level, std::string_view target, std::string_view text) {
    std::lock_guard lock(sink_mutex);
    if (current) {
        current->add(Line{level, std::string(target), std::string(text)});
        return;
    }
    if (level == Level::Info)
        write_line(STDOUT_FILENO, stdout, text);
    else
        write_line(STDERR_FILENO, stderr, text);
}

void info(std::string_view target, std::string_view text) { write(Level::Info, target, text); }
void warn(std::string_view target, std::string_view text) { write(Level::Warn, target, text); }

Capture::Capture() {
    std::lock_guard lock(sink_mutex);
    previous_ = current;
    current = this;
}

Capture::~Capture() {
    std::lock_guard lock(sink_mutex);
    if (current == this) {
        current = previous_;
        return;
    }
    // Ended out of order: unlink it wherever it sits in the chain.
    for (Capture* c = current; c; c = c->previous_)
        if (c->previous_ == this) c->previous_ = previous_;
}

void Capture::add(Line line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<Line> Capture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<Line> Capture::lines(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (const Line& l : lines_)
        if (l.target == target) out.push_back(l);
    return out;
}

}  // namespace kv::log
