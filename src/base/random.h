#pragma once
// Bytes from the kernel's generator, for ids and secrets: no user-space generator to seed or set up.
#include <cstdint>
#include <span>

namespace kv {

// Fills `out` from getrandom(2), retrying short reads and interrupts; false when the kernel refuses.
bool random_bytes(std::span<std::uint8_t> out);

}  // namespace kv
