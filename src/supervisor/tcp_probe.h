#pragma once
// One TCP connection attempt to a "host:port" address within a time limit, closed again at once.
#include <chrono>
#include <string>
#include <string_view>

namespace kv {

struct TcpOutcome {
    enum class Kind { connected, timed_out, failed } kind = Kind::failed;
    std::string error;  // for failed: "Connection refused (os error 111)"
};

// Blocking; run it on the blocking pool. An address without ":" or with a host that does not resolve fails.
TcpOutcome tcp_connect(std::string_view addr, std::chrono::milliseconds limit);

}  // namespace kv
