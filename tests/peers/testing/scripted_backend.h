#pragma once
// A brain backend whose answers the test scripts: each ask takes the next scripted result (or the standing one),
// passes the scripted pieces to the sink first, and is written down with what it was given. Header-only: only
// the test programs that link the brain library include it.
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "brain/backend.h"

namespace kv::testing {

class ScriptedBackend final : public BrainBackend {
public:
    struct Call {
        std::string session;
        std::string message;
        Tier tier;
        bool streaming = false;
    };

    bool healthy = false;
    std::vector<std::string> pieces;  // handed to on_delta before each streamed answer
    BrainResult standing = BackendReply{"готово", {}, std::nullopt, 7};

    void script(BrainResult r) {
        std::lock_guard l(m_);
        queue_.push_back(std::move(r));
    }
    // A reply with these counts and, optionally, the model the answer names.
    void script_reply(std::string text, Usage usage, std::optional<std::string> model = std::nullopt) {
        script(BackendReply{std::move(text), usage, std::move(model), 12});
    }
    std::vector<Call> calls() {
        std::lock_guard l(m_);
        return calls_;
    }
    int health_checks() const { return health_checks_; }

    bool health() override {
        ++health_checks_;
        return healthy;
    }
    BrainResult ask(std::string_view session, std::string_view message, const Tier& tier) override {
        return take(session, message, tier, false);
    }
    BrainResult ask_streaming(std::string_view session, std::string_view message, const Tier& tier,
                              const DeltaSink& on_delta) override {
        for (const std::string& p : pieces) on_delta(p);
        return take(session, message, tier, true);
    }
    std::string name() override { return "scripted"; }

private:
    BrainResult take(std::string_view session, std::string_view message, const Tier& tier, bool streaming) {
        std::lock_guard l(m_);
        calls_.push_back(Call{std::string(session), std::string(message), tier, streaming});
        if (queue_.empty()) return standing;
        BrainResult r = std::move(queue_.front());
        queue_.pop_front();
        return r;
    }

    std::mutex m_;
    std::deque<BrainResult> queue_;
    std::vector<Call> calls_;
    std::atomic<int> health_checks_{0};
};

}  // namespace kv::testing
