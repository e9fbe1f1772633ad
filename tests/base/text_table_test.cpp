#include "base/text_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "testing/colliding_keys.h"

namespace {

std::string printable() {
    std::string out;
    for (char c = 0x21; c < 0x7f; ++c) out += c;
    return out;
}

// Each comparison of keys a table makes, counted.
struct CountingEqual {
    using is_transparent = void;
    std::size_t* count;
    bool operator()(std::string_view a, std::string_view b) const {
        ++*count;
        return a == b;
    }
};

// Keys of one standard hash cost the standard table a comparison with every key before them (their square in
// all); in a table of TextHash they cost what any keys cost.
TEST(TextHash, KeysOfOneStandardHashCostATableOfItNoMoreThanAnyKeys) {
    constexpr std::size_t kKeys = 3000;
    const auto keys = kv::testing::colliding_keys(kKeys, printable());
    ASSERT_EQ(keys.size(), kKeys);
    const std::size_t one = std::hash<std::string_view>{}(keys.front());
    for (const auto& k : keys) ASSERT_EQ(std::hash<std::string_view>{}(k), one) << "the generator knows this platform's hash";

    std::size_t standard = 0, seeded = 0;
    std::unordered_set<std::string_view, std::hash<std::string_view>, CountingEqual> plain(0, {}, CountingEqual{&standard});
    std::unordered_set<std::string_view, kv::TextHash, CountingEqual> keyed(0, {}, CountingEqual{&seeded});
    for (const auto& k : keys) {
        plain.insert(k);
        keyed.insert(k);
    }
    ASSERT_EQ(plain.size(), kKeys);
    ASSERT_EQ(keyed.size(), kKeys);
    EXPECT_GT(standard, kKeys * kKeys / 4) << "the old tables walked every key of the one hash";
    EXPECT_LT(seeded, 4 * kKeys);

    // Looked up by a view or a string alike, and the keys spread over the hash's values.
    kv::TextMap<int> map;
    for (std::size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], static_cast<int>(i));
    EXPECT_EQ(map.find(std::string_view(keys[7]))->second, 7);
    EXPECT_EQ(map.count(keys[8]), 1u);
    std::unordered_set<std::size_t> hashes;
    for (const auto& k : keys) hashes.insert(kv::TextHash{}(k));
    EXPECT_GT(hashes.size(), kKeys - 2);
}

}  // namespace
