#include "base/semver.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(SemVer, ParsesAndPrintsBack) {
    for (const char* text : {"0.2.55", "1.0.0-alpha.1", "1.0.0-rc.1+build.7", "10.20.30+meta", "1.0.0-x-y.0"}) {
        SCOPED_TRACE(text);
        auto v = parse_semver(text);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->to_string(), text);
    }
    auto v = parse_semver("0.2.55");
    EXPECT_EQ(v->major, 0u);
    EXPECT_EQ(v->minor, 2u);
    EXPECT_EQ(v->patch, 55u);
}

TEST(SemVer, RefusesMalformedText) {
    for (const char* text : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
                             "1.2.3+", "v1.2.3", " 1.2.3", "1.2.3-é", "99999999999999999999.0.0"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_semver(text));
    }
}

TEST(SemVer, OrdersByPrecedence) {
    // Each one is below the next.
    const char* chain[] = {"0.2.9",         "0.2.55-alpha",  "0.2.55-alpha.1", "0.2.55-alpha.beta",
                           "0.2.55-beta",   "0.2.55-beta.2", "0.2.55-beta.11", "0.2.55-rc.1",
                           "0.2.55",        "0.2.56",        "0.10.0",         "1.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
        auto a = parse_semver(chain[i]), b = parse_semver(chain[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(*a, *b);
        EXPECT_GT(*b, *a);
    }
    EXPECT_EQ(*parse_semver("1.2.3+a"), *parse_semver("1.2.3+b"));  // build metadata does not count
}

}  // namespace
}  // namespace kv
