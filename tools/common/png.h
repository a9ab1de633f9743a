// PNG encoding of mattes: 8-bit RGBA, straight alpha, sRGB chunk, one complete file in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"

namespace tv {

// Working memory an encoding thread keeps between calls, at most (larger buffers are given back
// after each call).
inline constexpr std::size_t PNG_KEPT_PER_THREAD = std::size_t{48} << 20;

// bgra: h rows of exactly 4 * w bytes (blue, green, red, alpha). Replaces out with one complete
// PNG file. A Stage::encode Error when the sizes are unusable or memory runs out.
Status encode_png_bgra(const std::uint8_t* bgra, int w, int h, std::vector<std::uint8_t>& out);

// The same from a picture whose colour and alpha lie apart, as a matte is made of a frame and its
// mask: bgra rows of stride >= 4 * w bytes (their fourth bytes and any padding unused) and alpha
// rows of exactly w bytes. Spares the caller the copy of both into one picture.
Status encode_png_bgra(const std::uint8_t* bgra, std::size_t stride, const std::uint8_t* alpha,
                       int w, int h, std::vector<std::uint8_t>& out);

}  // namespace tv
