// Edge-aware upsampling of a model's soft mask to the frame, and the steepening of its values that
// makes feather 0 a hard edge.
//
// A model's map is coarse (one cell covers 2 to 4 frame pixels or more); stretched linearly its
// edges come out stepped, with a halo. A guided filter (He, Sun and Tang) fits, in each small
// window of the map, the mask as a linear function of the frame's luma there; those coefficients,
// smoothed and stretched to the frame, then applied to the full-resolution luma, put the mask's
// edge where the frame's own edge is. The coefficients are computed at the map's resolution (the
// "fast" guided filter), so the cost at full resolution is two linear stretches and one
// multiply-add per pixel.
#pragma once

#include <opencv2/core.hpp>

#include "common/video.h"

namespace tv::mattecut {

// The frame's luma at full resolution (CV_8U) and averaged down to the map's size (CV_32F, 0..1).
struct Guide {
    cv::Mat full;
    cv::Mat low;
};
Guide make_guide(const tv::FrameView& frame, cv::Size low);

// Window radius in map cells and regularisation (on luma 0..1: edges of less contrast than about
// sqrt(GUIDE_EPS) = 0.03 are smoothed over rather than followed).
inline constexpr int GUIDE_RADIUS = 2;
inline constexpr double GUIDE_EPS = 1e-3;

// Values are steepened around 0.5 by this factor (0.5 +- 0.5 / STEEPNESS map to 0 and 1): the
// model's unsure band becomes a hard edge, and faint "ghost" areas below 0.3 vanish. The feather
// blur that follows makes the default edge soft again.
inline constexpr double STEEPNESS = 2.5;

// The mask (CV_32F, 0..1, covering the whole of the guide's picture) at the guide's full size,
// steepened, as bytes 0..255 into out (CV_8U of guide.full's size, allocated by the caller or
// here).
void guided_upsample(const cv::Mat& mask, const Guide& guide, cv::Mat& out);

}  // namespace tv::mattecut
