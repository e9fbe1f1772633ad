#pragma once
// The health check of a local runtime on 127.0.0.1: GET /health, healthy on a 2xx answer.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "settings/http_client.h"

namespace kv {

class LoopbackHealth {
public:
    LoopbackHealth(std::uint16_t port, std::chrono::milliseconds timeout);
    // Safe from several threads at once.
    bool check();

private:
    std::uint16_t port_;
    std::chrono::milliseconds timeout_;
    std::string url_;
    // Made by the first check that finds something listening: building a client sets up the HTTP library and its
    // TLS stack, which a start with no runtime running has no use for.
    std::once_flag once_;
    std::optional<HttpClient> client_;
};

}  // namespace kv
