// Temporal smoothing of a model's map across consecutive frames of the range.
//
// A model run on each frame on its own wavers where it is unsure: on a still scene the edge and
// faint areas change from frame to frame. Where the picture itself did not change since the
// previous frame, the map is pulled towards the previous frame's smoothed map; where the picture
// changed (something moved), the new map is taken as it is, so fast motion leaves no trail.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace tv::mattecut {

// The previous frame's smoothed map and the luma it was made from (both at the map's size); empty
// before the first frame.
struct MaskHistory {
    cv::Mat map;
    cv::Mat luma;
    cv::Rect area;                   // the part of the frame the map covers
    std::vector<MaskHistory> parts;  // the maps of crops made beside the main map (small people)
};

// How much of the previous map a pixel keeps at most (when neither the picture nor the map
// changed), and the luma change (0..1) and map change at which it keeps nothing. Sensor noise and
// compression move luma by about 0.01; a moving edge by 0.1 or more.
inline constexpr float KEEP_AT_MOST = 0.7f;
inline constexpr float LUMA_CHANGE = 0.06f;
inline constexpr float MAP_CHANGE = 0.6f;

// Smooths map (CV_32F) in place against the history, given the luma (CV_32F 0..1, the map's
// size), and makes it the history. A map of another size than the history's starts afresh.
void smooth_in_time(MaskHistory& history, cv::Mat& map, const cv::Mat& luma);

// The same for the map of a crop at `area` of the frame, against the crop of the frame before that
// overlaps it most (its map and luma resampled onto this crop's cells; cells it did not cover
// count as changed), so a crop that follows a moving person keeps its history. Returns the
// smoothed map's history entry.
MaskHistory smooth_part_in_time(const std::vector<MaskHistory>& before, cv::Mat& map,
                                const cv::Mat& luma, cv::Rect area);

}  // namespace tv::mattecut
