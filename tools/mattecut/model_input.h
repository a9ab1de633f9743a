// The pictures the models take: the frame (or a part of it) resized to the model's input size, as
// planar float RGB.
#pragma once

#include <opencv2/core.hpp>

#include "common/video.h"

namespace tv::mattecut {

// How a model wants its input: size pixels, value = byte x scale + offset.
struct InputSpec {
    cv::Size size;
    float scale = 1;
    float offset = 0;
};

// The input size that keeps a w x h picture's shape: the longer side `long_side`, the shorter one
// in proportion, both rounded to the nearest multiple of `step` (at least one step).
cv::Size aspect_size(int w, int h, int long_side, int step);

// A 1 x 3 x H x W float blob (NCHW, RGB) of `area` of the frame resized to spec.size. Large areas
// are first averaged down by whole factors (cheap, and no aliasing), then resampled linearly.
cv::Mat model_input(const tv::FrameView& frame, cv::Rect area, const InputSpec& spec);
cv::Mat model_input(const tv::FrameView& frame, const InputSpec& spec);  // the whole frame

}  // namespace tv::mattecut
