#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/text.h"

namespace kv::log {

namespace {

std::mutex sink_mutex;
Capture* current = nullptr;  // guarded by sink_mutex

// Lines ended by their line breaks, in one write.
void write_out(Level level, std::string_view bytes) {
    std::FILE* stream = level == Level::Info ? stdout : stderr;
    const int fd = level == Level::Info ? STDOUT_FILENO : STDERR_FILENO;
    // Whatever stdio still holds for the stream goes first, so the order on the terminal stays the order of calls.
    std::fflush(stream);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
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

std::string escape_controls(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    auto byte = [&](unsigned char b) {
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
    };
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7f) {
            byte(b);
            ++i;
        } else if (b == '\\') {
            out += "\\\\";
            ++i;
        } else if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
        } else {
            std::string_view ch = text::take_chars(s.substr(i), 1);
            if (ch.empty() || !text::is_valid_utf8(ch)) {
                byte(b);
                ++i;
            } else if (ch.size() == 2 && b == 0xc2 && static_cast<unsigned char>(ch[1]) < 0xa0) {
                // U+0080..U+009F, the C1 controls.
                out += "\\u{";
                out += hex[static_cast<unsigned char>(ch[1]) >> 4];
                out += hex[static_cast<unsigned char>(ch[1]) & 15];
                out += '}';
                i += 2;
            } else {
                out += ch;
                i += ch.size();
            }
        }
    }
    return out;
}

std::string escape_controls_json(std::string_view json) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(json.size());
    auto escape = [&](unsigned char c) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    };
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto b = static_cast<unsigned char>(json[i]);
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f) {
            escape(b);
        } else if (b == 0xc2 && i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(json[i + 1]) < 0xa0) {
            escape(static_cast<unsigned char>(json[++i]));
        } else {
            out += json[i];
        }
    }
    return out;
}

void write(Level level, std::string_view target, std::string_view text) {
    std::lock_guard lock(sink_mutex);
    if (current) {
        current->add(Line{level, std::string(target), std::string(text)});
        return;
    }
    // A line may carry a peer's or a tool's text (a failed stage's output, a server's error): on the terminal its
    // control characters show, never act.
    write_out(level, escape_controls(text) + '\n');
}

void write_lines(Level level, std::string_view target, std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    std::lock_guard lock(sink_mutex);
    if (current) {
        for (std::string_view line : lines) current->add(Line{level, std::string(target), std::string(line)});
        return;
    }
    std::string out;
    for (std::string_view line : lines) out += escape_controls(line) + '\n';
    write_out(level, out);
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
