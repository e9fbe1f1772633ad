#include "shell/dispatch.h"

#include <deque>
#include <map>
#include <exception>
#include <mutex>

#include "base/async.h"
#include "base/threads.h"
#include "shell/app_state.h"

namespace kv {

namespace {

// Counts a body as running while it is held; empty when the dispatcher no longer takes calls.
class RunningBody {
public:
    explicit RunningBody(const std::shared_ptr<Dispatcher::Intake>& intake) : intake_(intake) {
        std::lock_guard l(intake_->m);
        entered_ = !intake_->closed;
        if (entered_) ++intake_->running;
    }
    ~RunningBody() {
        if (!entered_) return;
        std::lock_guard l(intake_->m);
        if (--intake_->running == 0) intake_->idle.notify_all();
    }
    RunningBody(const RunningBody&) = delete;
    RunningBody& operator=(const RunningBody&) = delete;
    explicit operator bool() const { return entered_; }

private:
    std::shared_ptr<Dispatcher::Intake> intake_;
    bool entered_ = false;
};

void refuse(bridge::Call& call) { call.respond(std::unexpected(std::string(Dispatcher::kClosing))); }

}  // namespace

struct Dispatcher::Gate : std::enable_shared_from_this<Gate> {
    cmd::Limit limit;
    Poster task;
    std::mutex m;
    // The turns of one caller (what its token names: calls outside the bridge share the empty one); an entry
    // goes once nothing of its caller runs or waits.
    struct Lane {
        std::size_t running = 0;
        std::deque<std::function<void(bool)>> waiting;
    };
    std::map<std::string, Lane, std::less<>> lanes;

    Gate(cmd::Limit l, Poster t) : limit(std::move(l)), task(std::move(t)) {}

    // Runs the job (true) on the task executor when a turn of its caller is free, keeps it for the caller's next
    // free turn, or tells it (false, here and now) that it is refused.
    void submit(const std::string& caller, std::function<void(bool)> job) {
        std::unique_lock g(m);
        Lane& lane = lanes[caller];
        if (lane.running < limit.running) {
            ++lane.running;
            g.unlock();
            return start(caller, std::move(job));
        }
        if (lane.waiting.size() < limit.waiting) return lane.waiting.push_back(std::move(job));
        g.unlock();
        job(false);
    }

private:
    void start(std::string caller, std::function<void(bool)> job) {
        task([self = shared_from_this(), caller = std::move(caller), job = std::move(job)]() mutable {
            job(true);
            job = nullptr;
            self->next(std::move(caller));
        });
    }
    void next(std::string caller) {
        std::function<void(bool)> job;
        {
            std::lock_guard g(m);
            auto it = lanes.find(caller);
            if (it->second.waiting.empty()) {
                if (--it->second.running == 0) lanes.erase(it);
                return;
            }
            job = std::move(it->second.waiting.front());
            it->second.waiting.pop_front();
        }
        start(std::move(caller), std::move(job));
    }
};

Executors runtime_executors() {
    return {[](std::function<void()> job) { post_main(std::move(job)); },
            [](std::function<void()> job) { spawn_blocking_detached(std::move(job)); }};
}

Dispatcher::Dispatcher(cmd::Table table, cmd::Context context, Executors executors)
    : table_(std::move(table)), context_(std::move(context)), executors_(std::move(executors)) {
    for (const cmd::Command& c : table_) {
        if (c.name.size() < by_length_.size()) by_length_[c.name.size()].push_back(&c);
        if (c.limit && c.runs == cmd::Runs::task) gates_.emplace_back(&c, std::make_shared<Gate>(*c.limit, executors_.task));
    }
}

std::shared_ptr<Dispatcher::Gate> Dispatcher::gate_of(const cmd::Command& command) const {
    for (const auto& [c, gate] : gates_)
        if (c == &command) return gate;
    return nullptr;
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
        RunningBody entry(intake);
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
    ctx.answer_room = call.room;
    ctx.page = call.page;
    // A quit ends what the body waits for (a transfer, a child, a probe) rather than wait it out; a body's own
    // scope still narrows it.
    StopScope quit(ctx.state ? ctx.state->quitting : current_stop());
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
    } else if (auto gate = gate_of(*command)) {
        // A shared call: the job is a copyable function, and the call is answered once either way.
        const std::string caller = call.caller;
        gate->submit(caller, [this, intake = intake_, command, call = std::make_shared<bridge::Call>(std::move(call))](bool run) {
            // A page that went takes no more turns: what waited for one ends here, unanswered to nobody.
            if (!run || (call->page && call->page->load())) return call->respond(std::unexpected(command->limit->refusal));
            RunningBody entry(intake);
            if (!entry) return refuse(*call);
            answer(*command, *call);
        });
    } else {
        executors_.task([this, intake = intake_, command, call = std::move(call)]() mutable {
            RunningBody entry(intake);
            if (!entry) return refuse(call);
            answer(*command, call);
        });
    }
    return true;
}

}  // namespace kv
