#include "link/hex.h"

#include <algorithm>

#include <fmt/format.h>

namespace kv::link {

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character starting at `pos`, as an error names it: a whole UTF-8 sequence, control characters and
// stray bytes escaped so the message stays readable.
std::string describe_char(std::string_view text, std::size_t pos) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x20 || b == 0x7F) return fmt::format("\\u{{{:x}}}", b);
    if (b < 0x80) return std::string(1, static_cast<char>(b));
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    bool whole = len > 1 && pos + len <= text.size() &&
                 std::all_of(text.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                             text.begin() + static_cast<std::ptrdiff_t>(pos + len),
                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; });
    if (!whole) return fmt::format("\\x{:02x}", b);
    return std::string(text.substr(pos, len));
}

}  // namespace

std::string encode_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::unexpected(std::string("odd number of digits"));
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = digit_value(text[i]);
        if (hi < 0) return std::unexpected(fmt::format("invalid character `{}` at position {}", describe_char(text, i), i));
        int lo = digit_value(text[i + 1]);
        if (lo < 0)
            return std::unexpected(fmt::format("invalid character `{}` at position {}", describe_char(text, i + 1), i + 1));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decode_hex_exact(std::string_view text) {
    auto bytes = decode_hex(text);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() != N) return std::unexpected(fmt::format("ожидались {} байта", N));
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

template std::expected<Bytes32, std::string> decode_hex_exact<32>(std::string_view);
template std::expected<Bytes64, std::string> decode_hex_exact<64>(std::string_view);

}  // namespace kv::link
