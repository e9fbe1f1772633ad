#pragma once
// The fixed keys of the link tests: the node's (seed of ones) and the brain's (seed of twos), and the node's device.
#include <cstdint>

#include "link/key.h"
#include "link/records.h"

namespace kv::testing {

inline link::Bytes32 seed_of(std::uint8_t b) {
    link::Bytes32 s{};
    s.fill(b);
    return s;
}

inline const link::LinkKey kNodeKey = link::signing_key_from_seed(seed_of(1));
inline const link::LinkKey kBrainKey = link::signing_key_from_seed(seed_of(2));
inline const link::Device kNode{"NODE-1", kNodeKey.public_key(), link::DeviceRole::Node};

}  // namespace kv::testing
