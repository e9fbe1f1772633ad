#pragma once
// SPAKE2 in the prime-order group of edwards25519 (the common Ed25519 group: its blinding points M and N and
// its password-to-scalar mapping), for both sides: the node is side B, the brain (and the test brain) side A.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "link/hex.h"

namespace kv::link {

enum class SpakeSide { A, B };

using SpakeMessage = std::array<std::uint8_t, 33>;  // side byte ('A' or 'B'), then the point

class Spake2 {
public:
    // A fresh secret scalar from the system's random source, unless one is given (32 bytes little-endian).
    static Spake2 start(SpakeSide side, std::string_view password, std::string_view id_a, std::string_view id_b,
                        const std::optional<Bytes32>& scalar = std::nullopt);
    Spake2(const Spake2&) = default;
    Spake2& operator=(const Spake2&) = default;
    ~Spake2();

    const SpakeMessage& message() const { return message_; }

    enum class Failure {
        Malformed,  // wrong length, wrong side byte, or bytes that are no point
        Refused,    // a point, but one the group arithmetic refuses (small order, torsion, identity result)
    };
    // The 32-byte shared key from the other side's message.
    std::expected<Bytes32, Failure> finish(std::span<const std::uint8_t> peer) const;

private:
    Spake2() = default;
    SpakeSide side_ = SpakeSide::B;
    Bytes32 scalar_{};
    Bytes32 w_{};
    std::string password_, id_a_, id_b_;
    Bytes32 point_{};
    SpakeMessage message_{};
};

// The password scalar: HKDF-SHA256 (no salt, info "SPAKE2 pw", 48 bytes) read big-endian, reduced mod L.
Bytes32 spake2_password_scalar(std::string_view password);

}  // namespace kv::link
