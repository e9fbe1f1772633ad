#pragma once
// A running bridge on a free loopback port over a temporary state folder, with a desktop that records what
// it was asked to do.
#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>

#include "bridge/client.h"
#include "bridge/server.h"
#include "testing/testing.h"

namespace kv::bridge::testing {

class RecordingDesktop final : public Desktop {
public:
    std::mutex mutex;
    std::vector<std::string> opened;  // "url:…", "path:…", "reveal:…", "window:op:label", "dialog:kind"

    void note(std::string s) {
        std::lock_guard g(mutex);
        opened.push_back(std::move(s));
    }
    std::vector<std::string> taken() {
        std::lock_guard g(mutex);
        return std::exchange(opened, {});
    }
    std::expected<json::Json, std::string> dialog(std::string_view kind, const json::Value&) override {
        note("dialog:" + std::string(kind));
        return nullptr;
    }
    std::expected<void, std::string> open_url(const std::string& url) override {
        note("url:" + url);
        return {};
    }
    std::expected<void, std::string> open_path(const std::filesystem::path& p) override {
        note("path:" + p.string());
        return {};
    }
    std::expected<void, std::string> reveal(const std::filesystem::path& p) override {
        note("reveal:" + p.string());
        return {};
    }
    std::expected<json::Json, std::string> window(std::string_view op, std::string_view label, const json::Value&) override {
        note("window:" + std::string(op) + ":" + std::string(label));
        return nullptr;
    }
    std::expected<json::Json, std::string> create_window(const json::Value&) override {
        note("create_window");
        return nullptr;
    }
};

struct BridgeFixture {
    kv::testing::TempDir dir;
    RecordingDesktop desktop;
    std::vector<std::filesystem::path> roots;
    std::unique_ptr<Server> server;

    // `on_command` gets every application call; by default each is answered with its own name.
    explicit BridgeFixture(std::function<void(Call)> on_command = {}, std::size_t event_limit = 512)
        : BridgeFixture(std::move(on_command), [event_limit](Options& o) { o.event_queue_limit = event_limit; }) {}
    // `tune` changes the server's options before it starts.
    BridgeFixture(std::function<void(Call)> on_command, const std::function<void(Options&)>& tune) {
        if (!on_command) on_command = [](Call c) { c.respond(json::Json(c.cmd).dump()); };
        Options o;
        o.port = 0;
        o.state_dir = dir / "state";
        o.open_roots = [this] { return roots; };
        tune(o);
        auto s = Server::start(std::move(o), std::move(on_command), desktop);
        if (!s) ADD_FAILURE() << s.error();
        else server = std::move(*s);
    }
    std::uint16_t port() const { return server->port(); }

    ClientOptions options(std::string label = "main") const {
        ClientOptions o;
        o.port = server->port();
        o.token = server->token();
        o.label = std::move(label);
        o.timeout = std::chrono::seconds(5);
        return o;
    }
    std::unique_ptr<Client> connect(std::string label = "main") const { return open(options(std::move(label))); }
    // A page window's socket: the token made for `window`, with whatever label its address names.
    std::unique_ptr<Client> connect_window(const std::string& window, std::string address_label) const {
        ClientOptions o = options(std::move(address_label));
        o.token = server->window_tokens()(window);
        return open(o);
    }
    static std::unique_ptr<Client> open(const ClientOptions& o) {
        auto c = Client::connect(o);
        if (!c) {
            ADD_FAILURE() << c.error();
            return nullptr;
        }
        return std::move(*c);
    }
};

// One call's answer, for comparing in tables: "ok:<value>" or "error:<text>".
inline std::string answer_of(Client& c, std::string_view cmd, std::string_view args = "{}") {
    auto a = c.call(cmd, args, std::chrono::seconds(5));
    if (!a) return "transport:" + a.error();
    return a->ok ? "ok:" + a->value : "error:" + a->error;
}

}  // namespace kv::bridge::testing
