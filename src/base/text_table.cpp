#include "base/text_table.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include <sodium/crypto_shorthash.h>

#include "base/random.h"

namespace kv {

namespace {

using Key = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

Key draw_key() {
    Key key{};
    if (random_bytes(key)) return key;
    // The kernel refused its generator: what little differs between processes still beats a key known to all.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto pid = static_cast<std::uint64_t>(::getpid());
    const auto place = reinterpret_cast<std::uintptr_t>(&key);
    std::uint64_t parts[2] = {now ^ (pid << 32), static_cast<std::uint64_t>(place) ^ 0x9e3779b97f4a7c15ULL};
    std::memcpy(key.data(), parts, sizeof parts);
    return key;
}

const Key& process_key() {
    static const Key key = draw_key();
    return key;
}

}  // namespace

std::size_t TextHash::operator()(std::string_view text) const noexcept {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), process_key().data());
    std::uint64_t h;
    std::memcpy(&h, out, sizeof h);
    return static_cast<std::size_t>(h);
}

}  // namespace kv
