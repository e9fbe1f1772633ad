#pragma once
// A loopback HTTP server that answers every request with a huge body, produced as it is sent (nothing of it is
// held in memory), and counts the bytes the peer took: a client that cuts a large answer short shows it in
// sent(). One connection at a time.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kv::testing {

struct Flood {
    std::uint64_t body_bytes = 400ull << 20;  // sent unless the client stops taking them first
    bool declare_length = false;               // a Content-Length of body_bytes; else the end is the close
    int status = 200;
};

class FloodHttpServer {
public:
    explicit FloodHttpServer(Flood flood = {});
    ~FloodHttpServer();
    FloodHttpServer(const FloodHttpServer&) = delete;
    FloodHttpServer& operator=(const FloodHttpServer&) = delete;

    std::string url(std::string_view path = "/") const;
    // Body bytes handed to the connections so far.
    std::uint64_t sent() const;
    // Waits until `n` answers have ended (sent whole, or the client went away); false after a minute.
    bool wait_for_answers(std::size_t n) const;

private:
    void run();
    Flood flood_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::uint64_t sent_ = 0;
    std::size_t answers_ = 0;
    std::thread thread_;
};

}  // namespace kv::testing
