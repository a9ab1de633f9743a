// The pictures the models take: the frame squeezed to a square, as planar float RGB.
#pragma once

#include <opencv2/core.hpp>

#include "common/video.h"

namespace mattecut {

// How a model wants its input: size x size pixels, value = byte x scale + offset.
struct InputSpec {
    int size = 0;
    float scale = 1;
    float offset = 0;
};

// A 1 x 3 x size x size float blob (NCHW, RGB) of the frame squeezed to a square. Large frames are
// first averaged down by whole factors (cheap, and no aliasing), then resampled linearly.
cv::Mat model_input(const tv::FrameView& frame, const InputSpec& spec);

}  // namespace mattecut
