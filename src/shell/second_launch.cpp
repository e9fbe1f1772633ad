#include "shell/second_launch.h"

#include <chrono>

#include <fmt/format.h>

#include "bridge/client.h"
#include "bridge/info.h"

namespace kv {

RunningInstance reach_running_instance(const std::filesystem::path& state_dir) {
    auto info = bridge::read_info(state_dir);
    if (!info || info->port == 0) return {};
    bridge::ClientOptions options;
    options.port = info->port;
    options.token = info->token;
    options.label = "main";
    options.timeout = std::chrono::seconds(3);
    auto client = bridge::Client::connect(options);
    if (!client) return {};
    // The socket was accepted with our token: that is the running Korvane, whatever the window answers.
    auto shown = (*client)->call("shell:window|show", R"({"label":"main"})", std::chrono::seconds(3));
    if (shown && shown->ok) {
        (void)(*client)->call("shell:window|set_focus", R"({"label":"main"})", std::chrono::seconds(3));
        return {RunningInstance::Reached::shown, {}};
    }
    // No window to show: the page it serves is where the user finds it.
    return {RunningInstance::Reached::page, fmt::format("http://127.0.0.1:{}/index.html#token={}", info->port, info->token)};
}

std::string second_launch_text(const RunningInstance& running) {
    switch (running.reached) {
        case RunningInstance::Reached::shown: return "Korvane уже запущена — показываю её окно";
        case RunningInstance::Reached::page: return "Korvane уже запущена без окна — её страница:\n" + running.address;
        case RunningInstance::Reached::none: break;
    }
    return "Korvane уже запущена с этой папкой состояния — второй запуск не нужен";
}

}  // namespace kv
