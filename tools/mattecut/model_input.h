// The pictures the models take: the frame (or a part of it) resized to the model's input size, as
// planar float RGB; and the one map both segmentation models give back.
#pragma once

#include <opencv2/core.hpp>

#include "common/error.h"
#include "common/video.h"
#include "models/models.h"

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

// Runs a model whose one output is a map of its input's size (1 x 1 x H x W for a 1 x C x H x W
// input): that map as H x W CV_32F. A Stage::model Error, with the engine's text, when the run
// fails or gives anything else.
tv::Result<cv::Mat> run_map(const tv::Net& net, const cv::Mat& input);

}  // namespace tv::mattecut
