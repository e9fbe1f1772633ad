#pragma once
// Byte strings on the link and in its files: lowercase hexadecimal text, two digits per byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::link {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

std::string encode_hex(std::span<const std::uint8_t> bytes);

// Either case is read; nothing is trimmed. The first fault wins: an odd length (in UTF-8 bytes) before any
// character is looked at, then the first character that is no hex digit, named with its byte position.
std::expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text);

// As decode_hex, and the result must hold exactly N bytes ("ожидались 32 байта", "ожидались 64 байта").
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decode_hex_exact(std::string_view text);

extern template std::expected<Bytes32, std::string> decode_hex_exact<32>(std::string_view);
extern template std::expected<Bytes64, std::string> decode_hex_exact<64>(std::string_view);

}  // namespace kv::link
