#pragma once
// The brain backend over the local runtime's WebSocket gateway: one connection, logged in with the signed device
// login on the first ask and kept for later asks; one ask at a time; dropped after any fault. Every wait of an ask
// also ends at the stop of the calling thread's work (current_stop), with BrainError::stopped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "brain/backend.h"
#include "brain/identity.h"

namespace kv {

struct GatewayLimits {
    std::chrono::milliseconds step{std::chrono::seconds(15)};       // the handshake, the challenge, the login answer
    std::chrono::milliseconds deadline{std::chrono::seconds(600)};  // the final answer, from the send
    std::chrono::milliseconds health{std::chrono::seconds(3)};
};

class GatewayBackend final : public BrainBackend {
public:
    GatewayBackend(std::uint16_t port, DeviceIdentity identity, GatewayLimits limits = {});
    ~GatewayBackend() override;

    bool health() override;
    BrainResult ask(std::string_view session, std::string_view message, const Tier& tier) override;
    BrainResult ask_streaming(std::string_view session, std::string_view message, const Tier& tier,
                              const DeltaSink& on_delta) override;
    std::string name() override;

    // The text the login signs: v3|device|cli|cli|operator|scopes|signedAt|token|nonce|linux| .
    static std::string signed_text(const DeviceIdentity& id, std::uint64_t signed_at, std::string_view nonce);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv
