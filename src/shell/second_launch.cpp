#include "shell/second_launch.h"

#include <chrono>

#include "bridge/client.h"
#include "bridge/info.h"

namespace kv {

bool show_running_instance(const std::filesystem::path& state_dir) {
    auto info = bridge::read_info(state_dir);
    if (!info || info->port == 0) return false;
    bridge::ClientOptions options;
    options.port = info->port;
    options.token = info->token;
    options.label = "main";
    options.timeout = std::chrono::seconds(3);
    auto client = bridge::Client::connect(options);
    if (!client) return false;
    // The socket was accepted with our token: that is the running Korvane, whatever the window answers.
    auto shown = (*client)->call("shell:window|show", R"({"label":"main"})", std::chrono::seconds(3));
    if (shown && shown->ok) (void)(*client)->call("shell:window|set_focus", R"({"label":"main"})", std::chrono::seconds(3));
    return true;
}

}  // namespace kv
