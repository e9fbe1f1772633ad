#pragma once
// The fixed keys of the link tests: the node's made from a seed of ones, the brain's from a seed of twos (the
// seed the test brain is started with).
#include <cstdint>

#include "link/hex.h"
#include "link/key.h"

namespace kv::link::test {

inline Bytes32 seed_of(std::uint8_t b) {
    Bytes32 s{};
    s.fill(b);
    return s;
}

inline const LinkKey kNodeKey = signing_key_from_seed(seed_of(1));
inline const LinkKey kBrainKey = signing_key_from_seed(seed_of(2));

}  // namespace kv::link::test
