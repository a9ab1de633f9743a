// The matte: the frame's colour with buf as its alpha, encoded as one PNG file and written out.
#pragma once

#include <cstdint>
#include <vector>

#include "common/video.h"

namespace mattecut {

// Replaces matte with w x h BGRA pixels in rows of exactly 4 x w bytes: the frame's blue, green
// and red unchanged (also under alpha 0) and buf's byte as alpha.
void compose(const tv::FrameView& frame, const std::uint8_t* buf, std::vector<std::uint8_t>& matte);

// Encodes matte (w x h, from compose) as one PNG file into png and writes it to standard output
// in one write. A matte that cannot be encoded ends the run with status 1 and no message; a
// failing output ends it as tv::emit does.
void write_matte(const std::vector<std::uint8_t>& matte, int w, int h,
                 std::vector<std::uint8_t>& png);

}  // namespace mattecut
