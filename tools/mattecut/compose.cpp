/*
 * Builds the matte one row at a time: each frame row's pixels are copied whole, then each pixel's
 * fourth byte is overwritten with its alpha from buf.
 */
#include "compose.h"

#include <cstring>
namespace tv::mattecut {

void compose(const tv::FrameView& frame, const std::uint8_t* buf,
             std::vector<std::uint8_t>& matte) {
    const std::size_t w = static_cast<std::size_t>(frame.width);
    const std::size_t h = static_cast<std::size_t>(frame.height);
    matte.resize(w * h * 4);
    for (std::size_t r = 0; r < h; ++r) {
        const std::uint8_t* src = frame.data + r * static_cast<std::size_t>(frame.stride);
        std::uint8_t* dst = matte.data() + r * w * 4;
        // buf holds one alpha byte per pixel in rows of exactly w bytes, with no padding.
        const std::uint8_t* alpha = buf + r * w;
        std::memcpy(dst, src, w * 4);  // the row's padding stays behind
        // Byte 3 of each BGRA pixel is alpha; for k = 2 that is dst[11].
        for (std::size_t k = 0; k < w; ++k) dst[k * 4 + 3] = alpha[k];
    }
}

}  // namespace tv::mattecut
