#pragma once
// Keys that all have one hash under the standard library's hash of a string, made as a peer would make them to
// flood a table keyed by its text; and ordinary keys of the same form to compare with.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kv::testing {

// `count` distinct keys of 32 bytes, each byte one of `alphabet`, with one std::hash<std::string_view>. They are
// made for libstdc++'s hash of 64-bit size_t (MurmurHash2 over 8-byte blocks with a fixed seed): each block's
// mix can be undone, so for a first block the second that leads to a chosen state can be solved for, and keys
// built of two such 16-byte steps, each of n ways to the same state, give n * n keys of one hash.
std::vector<std::string> colliding_keys(std::size_t count, std::string_view alphabet);

// `count` distinct keys of the same length and alphabet, drawn at random (seeded).
std::vector<std::string> ordinary_keys(std::size_t count, std::string_view alphabet);

}  // namespace kv::testing
