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

Text answer_text(const Command& command, Context& ctx, const Args& args) {
    if (command.text) return command.text(ctx, args);
    Result r = command.body(ctx, args);
    if (!r) return std::unexpected(std::move(r.error()));
    auto text = json::to_compact(*r);
    if (!text) return std::unexpected(text.error().message());
    return std::move(*text);
}

Result answer_tree(const Command& command, Context& ctx, const Args& args) {
    if (!command.text) return command.body(ctx, args);
    Text t = command.text(ctx, args);
    if (!t) return std::unexpected(std::move(t.error()));
    auto v = json::parse(*t);
    if (!v) return std::unexpected(fmt::format("команда {} ответила не JSON: {}", command.name, v.error().message()));
    return json::to_json(*v);
}

}  // namespace kv::cmd
