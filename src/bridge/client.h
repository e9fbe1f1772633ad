#pragma once
// A small blocking client of the bridge: korvane-call uses it, and so do the tests that drive the server
// through a real socket.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::bridge {

struct ClientOptions {
    std::uint16_t port = 0;
    std::optional<std::string> token;  // none: no token in the address
    std::string label = "korvane-call";
    std::optional<std::string> origin;  // sent as the Origin header when set
    std::optional<std::string> host;    // Host header; none: "127.0.0.1:PORT"
    std::chrono::milliseconds timeout{10000};
    // The token came from bridge.json: the server must first prove it holds it (kProofPath), on the same
    // connection, before the token or anything else is sent.
    bool check_server = false;
};

// The answer of one call: the value as compact JSON, or the error text the call was rejected with.
struct CallAnswer {
    bool ok = false;
    std::string value;  // when ok
    std::string error;  // when not ok
};

// The text of the member `key` of a JSON object's top level, exactly as written; none without it. The text must
// have parsed as JSON.
std::optional<std::string> raw_member(std::string_view text, std::string_view key);

class Client {
public:
    // Connects and opens the socket; a refused handshake gives "сервер отказал: {status} {body}".
    static std::expected<std::unique_ptr<Client>, std::string> connect(const ClientOptions& options);
    ~Client();

    // Sends one text message as it is.
    std::expected<void, std::string> send(std::string_view text);
    // The next message from the server (an answer or an event).
    std::expected<std::string, std::string> receive(std::chrono::milliseconds timeout);
    // Sends {"id":n,"cmd":…,"args":…} and waits for its answer; events that arrive first are kept for `events`.
    std::expected<CallAnswer, std::string> call(std::string_view cmd, std::string_view args_json,
                                                std::chrono::milliseconds timeout);
    // Events received while waiting for answers, oldest first; taken out by the call.
    std::vector<std::string> take_events();

    struct Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct HttpAnswer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(std::string_view name) const;  // "" when absent (case-insensitive name)
};

// One plain HTTP request to the server.
std::expected<HttpAnswer, std::string> http_get(std::uint16_t port, std::string_view target,
                                                std::optional<std::string> host = std::nullopt,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace kv::bridge
