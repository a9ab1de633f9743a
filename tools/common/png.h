// PNG encoding of mattes: 8-bit RGBA, straight alpha, sRGB chunk, one complete file in memory.
#pragma once

#include <cstdint>
#include <vector>

namespace tv {

// bgra: h rows of exactly 4 * w bytes (blue, green, red, alpha). Replaces out with one complete
// PNG file. False when the sizes are unusable or the encoder fails.
bool encode_png_bgra(const std::uint8_t* bgra, int w, int h, std::vector<std::uint8_t>& out);

}  // namespace tv
