#pragma once
// Semantic versions ("0.2.55", "1.0.0-beta.2+build.7"): parsing and precedence.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;   // pre-release identifiers, dot-separated in the text
    std::string build;              // build metadata; ignored by comparison

    std::string to_string() const;
};

// Strict parse: three numbers without leading zeros, optional "-pre" and "+build". The error says what
// is wrong with the text.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: numbers first, a pre-release below its release, identifiers compared numerically when
// both are numbers, numbers below words, a shorter list below a longer one with the same start.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
inline bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }

}  // namespace kv
