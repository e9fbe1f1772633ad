// korvane-call: invokes one command of the running Korvane from a shell.
//   korvane-call get_config '{}'
// Finds the instance through bridge.json in the state folder; prints the answer as compact JSON, or the error
// text on standard error with exit code 1.
#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "bridge/client.h"
#include "bridge/info.h"
#include "settings/state.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        kv::log::warn("korvane-call", "использование: korvane-call <команда> ['<аргументы JSON>']");
        return 2;
    }
    std::string cmd = argv[1];
    std::string args = argc == 3 ? argv[2] : "{}";
    // Long commands (a portrait, a local brain question) may take minutes.
    long seconds = 600;
    if (const char* t = std::getenv("KORVANE_CALL_TIMEOUT"); t && *t) seconds = std::max(1L, std::atol(t));

    auto info = kv::bridge::read_info(kv::state_dir());
    if (!info) {
        kv::log::warn("korvane-call", fmt::format("Korvane не найдена (bridge.json): {}", info.error()));
        return 1;
    }
    kv::bridge::ClientOptions options;
    options.port = info->port;
    options.token = info->token;
    // The file may be left from a start that crashed, and the port taken since by another program.
    options.check_server = true;
    auto client = kv::bridge::Client::connect(options);
    if (!client) {
        kv::log::warn("korvane-call", client.error());
        return 1;
    }
    auto answer = (*client)->call(cmd, args, std::chrono::seconds(seconds));
    if (!answer) {
        kv::log::warn("korvane-call", answer.error());
        return 1;
    }
    if (!answer->ok) {
        kv::log::warn("korvane-call", answer->error);
        return 1;
    }
    // A string of the answer may hold a peer's control characters, which JSON lets stand: escaped, they read back
    // the same and never act on the terminal.
    fmt::print("{}\n", kv::log::escape_controls_json(answer->value));
    return 0;
}
