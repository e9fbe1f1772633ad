#include "testing/flood_http.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kv::testing {

FloodHttpServer::FloodHttpServer(Flood flood) : flood_(flood) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(listen_fd_, 16) < 0)
        throw std::runtime_error("flood http server: cannot listen");
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

FloodHttpServer::~FloodHttpServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

std::string FloodHttpServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::uint64_t FloodHttpServer::sent() const {
    std::lock_guard l(m_);
    return sent_;
}

bool FloodHttpServer::wait_for_answers(std::size_t n) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::minutes(1), [&] { return answers_ >= n; });
}

void FloodHttpServer::run() {
    // Waits for the socket to be ready for `events`; false once the server stops or the socket fails.
    auto ready = [this](int fd, short events) {
        for (;;) {
            pollfd p[2] = {{fd, events, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (p[1].revents) return false;
            return (p[0].revents & events) != 0;
        }
    };
    const std::vector<char> zeros(64 * 1024, '\0');
    for (;;) {
        if (!ready(listen_fd_, POLLIN)) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        std::string head;
        char buf[4096];
        bool stopped = false;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!ready(fd, POLLIN)) {
                stopped = true;
                break;
            }
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0 && !(got < 0 && errno == EAGAIN)) break;
            if (got > 0) head.append(buf, static_cast<std::size_t>(got));
        }
        std::string out = fmt::format("HTTP/1.1 {} Flood\r\nContent-Type: application/octet-stream\r\n", flood_.status);
        out += flood_.declare_length ? fmt::format("Content-Length: {}\r\n", flood_.body_bytes) : "Connection: close\r\n";
        out += "\r\n";
        std::uint64_t body_left = flood_.body_bytes;
        std::size_t head_left = out.size();
        while (!stopped && (head_left > 0 || body_left > 0)) {
            if (!ready(fd, POLLOUT)) break;
            ssize_t n = 0;
            if (head_left > 0) n = ::send(fd, out.data() + out.size() - head_left, head_left, MSG_NOSIGNAL);
            else n = ::send(fd, zeros.data(), static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), body_left)),
                            MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            if (head_left > 0) {
                head_left -= static_cast<std::size_t>(n);
            } else {
                body_left -= static_cast<std::uint64_t>(n);
                std::lock_guard l(m_);
                sent_ += static_cast<std::uint64_t>(n);
            }
        }
        ::close(fd);
        {
            std::lock_guard l(m_);
            ++answers_;
        }
        cv_.notify_all();
        if (stopped) return;
    }
}

}  // namespace kv::testing
