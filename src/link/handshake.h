#pragma once
// The node's half of pairing: a six-digit code as the SPAKE2 password, then a confirmation tag each way that
// also binds the sender's device. The brain proves the code first; the node's tag is only made afterwards.
// Pure computation: the pairing flow carries the messages.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/records.h"
#include "link/spake2.h"

namespace kv::link {

struct PairError {
    enum class Kind { Expired, Exhausted, Spent, BadCode, BadFormat, Malformed, OutOfOrder, WrongRole, NoRandom };
    Kind kind = Kind::BadCode;
    std::string text;                   // BadFormat: the input as typed; NoRandom: the cause
    DeviceRole role = DeviceRole::Node;  // WrongRole: the role the device presented

    std::string message() const;
    // The variant's name, with its payload in parentheses where it has one.
    std::string debug() const;
    bool operator==(const PairError&) const = default;
};

template <class T>
using PairResult = std::expected<T, PairError>;

// Drops white space and hyphen-minus; what is left must be exactly six ASCII digits.
PairResult<std::string> normalize_code(std::string_view typed);

struct PairState {
    Spake2 spake;
    Device own;
    SpakeMessage message{};  // the node's message as sent, for the transcript
};

PairResult<std::pair<PairState, Hello>> pair_start(Device own, std::string_view code);
// Test seam: the same with a given secret scalar.
PairResult<std::pair<PairState, Hello>> pair_start_with(Device own, std::string_view code, const Bytes32& scalar);

// The brain's device (role brain) and the node's confirm, once the brain's tag matches.
PairResult<std::pair<Device, Confirm>> pair_finish(PairState state, const Hello& brain_hello, const Confirm& brain_confirm);

// HMAC-SHA256 keyed with the shared key over PAIR_LABEL ‖ identity ‖ transcript ‖ device key ‖ device name.
Bytes32 confirm_tag(const Bytes32& shared_key, std::span<const std::uint8_t> transcript, std::string_view identity,
                    const Device& device);
Bytes32 node_confirm_tag(const Bytes32& shared_key, std::span<const std::uint8_t> transcript, std::string_view identity,
                         const Device& device);
// Compares in constant time.
PairResult<void> check_brain_tag(const Bytes32& shared_key, std::span<const std::uint8_t> transcript,
                                 std::string_view identity, const Confirm& brain_confirm);

}  // namespace kv::link
