#pragma once
// A dispatcher over a command table served by a real bridge socket on a free port, for tests that drive commands
// the way the page does.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "bridge/client.h"
#include "bridge/server.h"
#include "shell/dispatch.h"
#include "testing/testing.h"

namespace kv::fakes {

class NoDesktop final : public bridge::Desktop {
public:
    std::expected<json::Json, std::string> dialog(std::string_view, const json::Value&) override { return nullptr; }
    std::expected<void, std::string> open_url(const std::string&) override { return {}; }
    std::expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
    std::expected<void, std::string> reveal(const std::filesystem::path&) override { return {}; }
    std::expected<json::Json, std::string> window(std::string_view, std::string_view, const json::Value&) override {
        return nullptr;
    }
    std::expected<json::Json, std::string> create_window(const json::Value&) override { return nullptr; }
};

// A dispatcher over `table` on the runtime's executors, served by a bridge on a free port.
struct Served {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state_env{"KORVANE_STATE_DIR", (dir / "state").string()};
    NoDesktop desktop;
    std::unique_ptr<Dispatcher> dispatcher;
    std::unique_ptr<bridge::Server> server;

    // `tune` changes the bridge's options before it starts.
    Served(cmd::Table table, cmd::Context ctx, const std::function<void(bridge::Options&)>& tune = {}) {
        dispatcher = std::make_unique<Dispatcher>(std::move(table), ctx, runtime_executors());
        bridge::Options o;
        o.port = 0;
        o.state_dir = dir / "state";
        if (tune) tune(o);
        auto s = bridge::Server::start(
            std::move(o), [d = dispatcher.get()](bridge::Call c) { d->deliver(std::move(c)); }, desktop);
        if (!s) ADD_FAILURE() << s.error();
        else server = std::move(*s);
    }
    ~Served() { server->stop(); }
    std::unique_ptr<bridge::Client> connect() {
        bridge::ClientOptions o;
        o.port = server->port();
        o.token = server->token();
        o.label = "main";
        auto c = bridge::Client::connect(o);
        if (!c) ADD_FAILURE() << c.error();
        return c ? std::move(*c) : nullptr;
    }
};

}  // namespace kv::fakes
