#include "supervisor/tcp_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/library_text.h"

namespace kv {

using namespace std::chrono;

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TcpOutcome tcp_connect(std::string_view addr, milliseconds limit) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos)
        return {TcpOutcome::Kind::failed, IoError::custom("invalid socket address").message()};
    std::string host(addr.substr(0, colon));
    std::string port(addr.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return {TcpOutcome::Kind::failed, rc == EAI_SYSTEM ? IoError::last().message() : russian_resolver_error(rc)};
    auto deadline = steady_clock::now() + limit;
    TcpOutcome last{TcpOutcome::Kind::failed, IoError::custom("no address").message()};
    for (auto* ai = found; ai; ai = ai->ai_next) {
        Fd s{::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol)};
        if (s.fd < 0) {
            last = {TcpOutcome::Kind::failed, IoError::last().message()};
            continue;
        }
        int err = 0;
        if (::connect(s.fd, ai->ai_addr, ai->ai_addrlen) < 0) {
            if (errno != EINPROGRESS) {
                last = {TcpOutcome::Kind::failed, IoError::last().message()};
                continue;
            }
            auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            pollfd p{s.fd, POLLOUT, 0};
            int r;
            do r = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(0, left.count())));
            while (r < 0 && errno == EINTR);
            if (r == 0) {
                last = {TcpOutcome::Kind::timed_out, {}};
                break;
            }
            socklen_t len = sizeof err;
            if (r < 0) err = errno;
            else ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        if (err == 0) {
            last = {TcpOutcome::Kind::connected, {}};
            break;
        }
        last = {TcpOutcome::Kind::failed, IoError::from_errno(err).message()};
        if (steady_clock::now() >= deadline) {
            last = {TcpOutcome::Kind::timed_out, {}};
            break;
        }
    }
    ::freeaddrinfo(found);
    return last;
}

}  // namespace kv
