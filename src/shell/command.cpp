#include "shell/command.h"

namespace kv::cmd {

Args::Args(std::string command, json::Value args) : command_(std::move(command)), args_(std::move(args)) {}

const json::Value* Args::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    return args_.find(key);
}

std::string Args::invalid(std::string_view key, const std::string& cause) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

}  // namespace kv::cmd
