#pragma once
// The interface commands as the page reaches them, inside the bench's own process: default settings, the whole
// command table on the runtime's executors, a headless desktop, the bridge on a free loopback port and one client
// that holds its token.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "bridge/client.h"
#include "bridge/server.h"
#include "platform/linux/headless_desktop.h"
#include "shell/app_state.h"
#include "shell/command_table.h"
#include "shell/desktop_seam.h"
#include "shell/dispatch.h"

namespace kv::bench {

struct CommandBridge {
    AppState app{Config::defaults()};
    std::unique_ptr<bridge::Desktop> desktop = bridge_desktop(make_headless_desktop());
    Dispatcher dispatcher;

    // The whole table, and the bench's own commands after it.
    explicit CommandBridge(cmd::Table extra = {})
        : dispatcher(with(command_table(), std::move(extra)), cmd::Context{&app, nullptr, nullptr, nullptr},
                     runtime_executors()) {}
    std::unique_ptr<bridge::Server> server;
    std::unique_ptr<bridge::Client> client;

    // Starts the bridge with its files in the state folder and connects the client; false, with the reason on
    // standard error, when either cannot be had.
    bool start(const std::filesystem::path& state_dir) {
        bridge::Options o;
        o.port = 0;
        o.state_dir = state_dir;
        o.largest_answer = largest_answer;
        auto s = bridge::Server::start(
            std::move(o), [this](bridge::Call c) { dispatcher.deliver(std::move(c)); }, *desktop);
        if (!s) return std::fprintf(stderr, "%s\n", s.error().c_str()), false;
        server = std::move(*s);
        bridge::ClientOptions co;
        co.port = server->port();
        co.token = server->token();
        auto c = bridge::Client::connect(co);
        if (!c) return std::fprintf(stderr, "%s\n", c.error().c_str()), false;
        client = std::move(*c);
        return true;
    }

private:
    static cmd::Table with(cmd::Table table, cmd::Table extra) {
        for (cmd::Command& c : extra) table.push_back(std::move(c));
        return table;
    }
};

}  // namespace kv::bench
