// PNG encoding of mattes: 8-bit RGBA, straight alpha, sRGB chunk, one complete file in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"

namespace tv {

// bgra: h rows of exactly 4 * w bytes (blue, green, red, alpha). Replaces out with one complete
// PNG file. A Stage::encode Error when the sizes are unusable or memory runs out.
Status encode_png_bgra(const std::uint8_t* bgra, int w, int h, std::vector<std::uint8_t>& out);

}  // namespace tv
