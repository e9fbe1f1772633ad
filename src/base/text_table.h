#pragma once
// Hash tables keyed by text from outside: JSON members, a feed's UIDs, TZIDs and rules, ids in a peer's answer.
// The standard library hashes a string with a fixed seed, so a peer can make keys of one hash at will and each
// insert then walks all the others; TextHash is a keyed hash (SipHash-2-4) whose key is drawn once per process.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kv {

struct TextHash {
    using is_transparent = void;  // a table of strings is looked up by a view without a copy
    std::size_t operator()(std::string_view text) const noexcept;
};

template <class V, class Key = std::string>
using TextMap = std::unordered_map<Key, V, TextHash, std::equal_to<>>;

template <class Key = std::string>
using TextSet = std::unordered_set<Key, TextHash, std::equal_to<>>;

}  // namespace kv
