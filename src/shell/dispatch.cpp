#include "shell/dispatch.h"

#include <exception>

#include "base/async.h"

namespace kv {

Executors runtime_executors() {
    return {[](std::function<void()> job) { post_main(std::move(job)); },
            [](std::function<void()> job) { spawn_blocking_detached(std::move(job)); }};
}

bridge::Reply to_reply(const cmd::Result& result) {
    if (!result) return std::unexpected(result.error());
    auto text = json::to_compact(*result);
    if (!text) return std::unexpected(text.error().message());
    return std::move(*text);
}

Dispatcher::Dispatcher(cmd::Table table, cmd::Context context, Executors executors)
    : table_(std::move(table)), context_(context), executors_(std::move(executors)) {
    for (const cmd::Command& c : table_)
        if (c.name.size() < by_length_.size()) by_length_[c.name.size()].push_back(&c);
}

const cmd::Command* Dispatcher::find(std::string_view name) const {
    if (name.size() >= by_length_.size()) return nullptr;
    for (const cmd::Command* c : by_length_[name.size()])
        if (c->name == name) return c;
    return nullptr;
}

void Dispatcher::deliver(bridge::Call call) {
    executors_.main([this, call = std::move(call)]() mutable {
        if (!invoke_handler(call)) call.respond(std::unexpected(bridge::not_found(call.cmd)));
    });
}

void Dispatcher::answer(const cmd::Command& command, bridge::Call& call) {
    cmd::Context ctx = context_;
    cmd::Result result;
    try {
        result = command.body(ctx, cmd::Args(call.cmd, std::move(call.args)));
    } catch (const std::exception& e) {
        // A body that throws must still answer, or the page waits for ever.
        result = std::unexpected(fmt::format("команда {} сорвалась: {}", call.cmd, e.what()));
    } catch (...) {
        result = std::unexpected(fmt::format("команда {} сорвалась", call.cmd));
    }
    call.respond(to_reply(result));
}

bool Dispatcher::invoke_handler(bridge::Call& call) {
    const cmd::Command* command = find(call.cmd);
    if (!command) return false;
    if (command->runs == cmd::Runs::main) {
        answer(*command, call);
    } else {
        executors_.task([this, command, call = std::move(call)]() mutable { answer(*command, call); });
    }
    return true;
}

}  // namespace kv
