// The matte: the frame's colour with buf as its alpha.
#pragma once

#include <cstdint>
#include <vector>

#include "common/video.h"

namespace tv::mattecut {

// Replaces matte with w x h BGRA pixels in rows of exactly 4 x w bytes: the frame's blue, green
// and red unchanged (also under alpha 0) and buf's byte as alpha.
void compose(const tv::FrameView& frame, const std::uint8_t* buf, std::vector<std::uint8_t>& matte);

}  // namespace tv::mattecut
