#pragma once
// A stand-in for the agent runtime's gateway on 127.0.0.1: GET /health and the WebSocket with the challenge,
// the signed device login and agent requests, each answered as the test scripts it. It rebuilds the signed text
// from the params it receives and verifies the signature with the public key sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kv::testing {

// One step of the answer to an agent request.
struct GatewayStep {
    // drop: the connection ends with no closing frame, as when the runtime's process is killed
    enum class Kind { ack, delta, foreign_delta, final, refuse, silence, close, drop, raw } kind = Kind::final;
    std::string text;  // delta: the piece; final: the payload JSON; refuse: the message ("" = none); raw: the frame
};

struct GatewayScript {
    int health_status = 200;
    std::chrono::milliseconds health_delay{0};
    std::vector<std::string> before_challenge;  // frames sent before the challenge
    bool send_challenge = true;
    bool numeric_nonce = false;
    enum class Login { verify, refuse, without_ok, silence } login = Login::verify;
    std::optional<std::string> token;       // another token is refused with a message
    std::optional<std::string> device_key;  // the public key (base64url) the login must carry to count as "key"
    std::chrono::milliseconds delta_gap{0};
    // Called on the connection's thread as soon as each piece has been written (benchmarks note the time).
    std::function<void(const std::string& piece)> on_delta_sent;
    int close_after_asks = 0;  // close the connection after this many answered asks (0: never)
    // Where the gateway falls silent for good: never (none), at the WebSocket upgrade (the connection is taken and
    // nothing is ever answered), at the login, or at every ask (logged in, it never answers one).
    enum class Silent { none, upgrade, login, asks } silent = Silent::none;
};

struct GatewayFrame {
    int conn = 0;
    std::string raw;
    bool sorted = false;                // raw is its own sorted compact form
    std::optional<bool> signature;      // connect: whether the signature verified
    std::optional<bool> key;            // connect with a device key: whether publicKey is that key
};

// The default final payload: "Привет!" from claude-haiku-4-5 with 1200/300/0 tokens.
extern const char* const kGatewayFinalPayload;

class FakeGateway {
public:
    // Port 0: any free port.
    explicit FakeGateway(GatewayScript script = {}, std::uint16_t port = 0);
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    std::uint16_t port() const { return port_; }
    // Steps for the next asks, one list per ask; without one the default answer goes out: the deltas "При" and
    // "вет!", then the default final payload.
    void script_ask(std::vector<GatewayStep> steps);
    void set_health(int status);
    // Closes every open connection (between asks).
    void close_connections();

    int connections() const { return connections_; }
    int logins() const { return logins_; }
    std::vector<GatewayFrame> frames() const;
    // Each received frame as one JSON line, appended to this file.
    void log_to(std::string file);

    struct State;

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::atomic<int>& connections_;
    std::atomic<int>& logins_;
};

}  // namespace kv::testing
