#include "testing/colliding_keys.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <unordered_set>

namespace kv::testing {

namespace {

// libstdc++'s _Hash_bytes for a 64-bit size_t, and the seed std::hash gives it.
constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;
constexpr std::size_t kKeyBytes = 32;

constexpr std::uint64_t inverse(std::uint64_t a) {
    std::uint64_t x = a;  // Newton's steps double the bits that are right: 3, 6, 12, 24, 48, 96
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;
    return x;
}
constexpr std::uint64_t kMulInverse = inverse(kMul);
static_assert(kMul * kMulInverse == 1);

constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
constexpr std::uint64_t mix(std::uint64_t block) { return shift_mix(block * kMul) * kMul; }
constexpr std::uint64_t unmix(std::uint64_t mixed) { return shift_mix(mixed * kMulInverse) * kMulInverse; }

bool in(std::string_view alphabet, std::uint64_t block) {
    for (int i = 0; i < 8; ++i)
        if (alphabet.find(static_cast<char>(block >> (8 * i))) == std::string_view::npos) return false;
    return true;
}

std::string bytes_of(std::uint64_t block) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &block, sizeof block);
    return out;
}

// `n` distinct 16-byte steps from state `from` to state `to`.
std::vector<std::string> steps(std::uint64_t from, std::uint64_t to, std::size_t n, std::string_view alphabet,
                               std::mt19937_64& random) {
    std::vector<std::string> out;
    std::unordered_set<std::uint64_t> firsts;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    const std::uint64_t wanted = to * kMulInverse;  // what the state before the last multiplication must be
    for (std::uint64_t tries = 0; out.size() < n; ++tries) {
        if (tries > (std::uint64_t{1} << 36)) throw std::runtime_error("colliding_keys: the alphabet is too small");
        std::uint64_t first = 0;
        for (int i = 0; i < 8; ++i) first |= std::uint64_t{static_cast<unsigned char>(alphabet[pick(random)])} << (8 * i);
        const std::uint64_t between = (from ^ mix(first)) * kMul;
        const std::uint64_t second = unmix(between ^ wanted);
        if (!in(alphabet, second) || !firsts.insert(first).second) continue;
        out.push_back(bytes_of(first) + bytes_of(second));
    }
    return out;
}

}  // namespace

std::vector<std::string> colliding_keys(std::size_t count, std::string_view alphabet) {
    std::mt19937_64 random(86);
    const auto n = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(count))));
    const std::uint64_t start = kSeed ^ (kKeyBytes * kMul);
    const std::uint64_t middle = 0x0123456789abcdefULL, end = 0xfedcba9876543210ULL;
    const auto heads = steps(start, middle, n, alphabet, random);
    const auto tails = steps(middle, end, n, alphabet, random);
    std::vector<std::string> keys;
    keys.reserve(count);
    for (const auto& head : heads)
        for (const auto& tail : tails) {
            if (keys.size() == count) return keys;
            keys.push_back(head + tail);
        }
    return keys;
}

std::vector<std::string> ordinary_keys(std::size_t count, std::string_view alphabet) {
    std::mt19937_64 random(68);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::unordered_set<std::string> seen;
    std::vector<std::string> keys;
    keys.reserve(count);
    while (keys.size() < count) {
        std::string key(kKeyBytes, '\0');
        for (auto& c : key) c = alphabet[pick(random)];
        if (seen.insert(key).second) keys.push_back(std::move(key));
    }
    return keys;
}

}  // namespace kv::testing
