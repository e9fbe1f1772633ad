#pragma once
// A raw RGBA picture written as a PNG file image (no compression: the pictures here are icons).
#include <cstdint>
#include <span>
#include <string>

namespace kv {

// Four bytes a pixel, rows top to bottom; `rgba` must hold width × height × 4 bytes (else the result is empty).
std::string encode_png_rgba(int width, int height, std::span<const std::uint8_t> rgba);

}  // namespace kv
