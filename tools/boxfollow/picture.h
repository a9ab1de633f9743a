// One grabbed picture in the two forms the pass uses: colour for the tracker, grey for the
// thumbnail and the confidence.
#pragma once

#include <opencv2/core.hpp>

#include "common/video.h"

namespace tv::boxfollow {

struct Picture {
    cv::Mat bgr;      // CV_8UC3
    cv::Mat grey;     // CV_8UC1, luminance
    double time = 0;  // the frame's own presentation time in seconds (FrameView::time)
    int width() const { return bgr.cols; }
    int height() const { return bgr.rows; }
};

// Copies the grabbed BGRA frame into p, reusing p's buffers when the size is unchanged. A
// Stage::convert Error (at the frame's time) when the frame is unusable (no data, non-positive
// size, short stride) or cannot be converted.
Status to_picture(const FrameView& f, Picture& p);

}  // namespace tv::boxfollow
