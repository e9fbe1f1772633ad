#pragma once
// The seam between the router and a brain backend (the gateway client or the command-line client), and what
// they exchange. Tests put a scripted backend here.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brain/tiers.h"

namespace kv {

// Token counts of one answer, as the runtime names them.
struct Usage {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;  // "cacheRead"
    bool operator==(const Usage&) const = default;
};

struct BackendReply {
    std::string text;
    Usage usage;                       // three zeros when the answer carries none
    std::optional<std::string> model;  // "provider/model" or the model alone, as the answer names it
    std::uint64_t took_ms = 0;         // from the start of the call to the parsed answer
};

// Why an ask failed; message() is what every caller shows or passes on.
struct BrainError {
    enum class Kind { Unreachable, Failed, Timeout, NoLocalModel, Stopped };
    Kind kind = Kind::Failed;
    std::string text;           // Unreachable, Failed: the cause; NoLocalModel: the route reason
    std::uint64_t seconds = 0;  // Timeout

    static BrainError unreachable(std::string t) { return {Kind::Unreachable, std::move(t), 0}; }
    static BrainError failed(std::string t) { return {Kind::Failed, std::move(t), 0}; }
    static BrainError timeout(std::uint64_t s) { return {Kind::Timeout, {}, s}; }
    static BrainError no_local_model(std::string reason) { return {Kind::NoLocalModel, std::move(reason), 0}; }
    // The work the ask served was stopped (the application quits) while the ask waited.
    static BrainError stopped() { return {Kind::Stopped, {}, 0}; }

    // "мозг не отвечает: {}", "мозг вернул ошибку: {}", "мозг не ответил за {} с", "{}, а локальной модели на этой
    // машине нет", "прервано: Korvane завершает работу".
    std::string message() const;
    bool operator==(const BrainError&) const = default;
};

using BrainResult = std::expected<BackendReply, BrainError>;
// Receives each piece of answer text as it arrives, on the asking thread.
using DeltaSink = std::function<void(const std::string&)>;

// A brain backend. Every call blocks its thread: callers run them on the blocking pool.
class BrainBackend {
public:
    virtual ~BrainBackend() = default;
    // True when the agent runtime answers its health check.
    virtual bool health() = 0;
    virtual BrainResult ask(std::string_view session, std::string_view message, const Tier& tier) = 0;
    virtual BrainResult ask_streaming(std::string_view session, std::string_view message, const Tier& tier,
                                      const DeltaSink& on_delta) = 0;
    virtual std::string name() = 0;
};

}  // namespace kv
