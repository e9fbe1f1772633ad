#include "brain/loopback_health.h"

#include <fmt/format.h>

#include "supervisor/tcp_probe.h"

namespace kv {

LoopbackHealth::LoopbackHealth(std::uint16_t port, std::chrono::milliseconds timeout)
    : port_(port), timeout_(timeout), url_(fmt::format("http://127.0.0.1:{}/health", port)) {}

bool LoopbackHealth::check() {
    // Nothing listening is the usual answer while the runtime is not running, and learning it needs no HTTP client.
    if (tcp_connect(fmt::format("127.0.0.1:{}", port_), timeout_).kind != TcpOutcome::Kind::connected) return false;
    std::call_once(once_, [this] {
        // A plain client of its own: the cloud proxy has no business on loopback.
        HttpClientBuilder b;
        b.timeout = timeout_;
        if (auto c = HttpClient::build(b)) client_.emplace(std::move(*c));
    });
    if (!client_) return false;
    auto r = client_->get(url_);
    return r && r->status >= 200 && r->status < 300;
}

}  // namespace kv
