#include "shell/dispatch.h"

#include <exception>

#include "base/async.h"

namespace kv {

namespace {

// Counts a body as running while it is held; empty when the dispatcher no longer takes calls.
class Entry {
public:
    explicit Entry(const std::shared_ptr<Dispatcher::Intake>& intake) : intake_(intake) {
        std::lock_guard l(intake_->m);
        entered_ = !intake_->closed;
        if (entered_) ++intake_->running;
    }
    ~Entry() {
        if (!entered_) return;
        std::lock_guard l(intake_->m);
        if (--intake_->running == 0) intake_->idle.notify_all();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    explicit operator bool() const { return entered_; }

private:
    std::shared_ptr<Dispatcher::Intake> intake_;
    bool entered_ = false;
};

void refuse(bridge::Call& call) { call.respond(std::unexpected(std::string(Dispatcher::kClosing))); }

}  // namespace

Executors runtime_executors() {
    return {[](std::function<void()> job) { post_main(std::move(job)); },
            [](std::function<void()> job) { spawn_blocking_detached(std::move(job)); }};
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
    {
        std::lock_guard l(intake_->m);
        if (intake_->closed) return refuse(call);
    }
    // The job may run after the dispatcher is gone: it looks at the shared intake before it touches `this`.
    executors_.main([this, intake = intake_, call = std::move(call)]() mutable {
        Entry entry(intake);
        if (!entry) return refuse(call);
        if (!invoke_handler(call)) call.respond(std::unexpected(bridge::not_found(call.cmd)));
    });
}

bool Dispatcher::close(std::chrono::milliseconds limit) {
    std::unique_lock l(intake_->m);
    intake_->closed = true;
    return intake_->idle.wait_for(l, limit, [&] { return intake_->running == 0; });
}

void Dispatcher::answer(const cmd::Command& command, bridge::Call& call) {
    cmd::Context ctx = context_;
    bridge::Reply result;
    try {
        result = cmd::answer_text(command, ctx, cmd::Args(call.cmd, std::move(call.args)));
    } catch (const std::exception& e) {
        // A body that throws must still answer, or the page waits for ever.
        result = std::unexpected(fmt::format("команда {} сорвалась: {}", call.cmd, e.what()));
    } catch (...) {
        result = std::unexpected(fmt::format("команда {} сорвалась", call.cmd));
    }
    call.respond(std::move(result));
}

bool Dispatcher::invoke_handler(bridge::Call& call) {
    const cmd::Command* command = find(call.cmd);
    if (!command) return false;
    if (command->runs == cmd::Runs::main) {
        answer(*command, call);
    } else {
        executors_.task([this, intake = intake_, command, call = std::move(call)]() mutable {
            Entry entry(intake);
            if (!entry) return refuse(call);
            answer(*command, call);
        });
    }
    return true;
}

}  // namespace kv
