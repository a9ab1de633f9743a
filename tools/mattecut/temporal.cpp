/*
 * Pulls each frame's map towards the previous frame's smoothed map where neither the luma nor the
 * map moved much, then keeps the result as the new history. Crop maps first borrow the history of
 * the earlier crop that overlaps them most, resampled onto their own cells. Each call overwrites
 * the history, so frames must arrive one at a time, in order.
 */
#include "temporal.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace tv::mattecut {

void smooth_in_time(MaskHistory& history, cv::Mat& map, const cv::Mat& luma) {
    if (!history.map.empty() && history.map.size() == map.size() &&
        history.luma.size() == luma.size()) {
        for (int r = 0; r < map.rows; ++r) {
            float* m = map.ptr<float>(r);
            const float* prev = history.map.ptr<float>(r);
            const float* l = luma.ptr<float>(r);
            const float* pl = history.luma.ptr<float>(r);
            for (int c = 0; c < map.cols; ++c) {
                // Example: a luma change of 0.03 gives still 0.5, a map change of 0.3 gives same
                // 0.5, so the pixel moves 0.7 x 0.25 = 0.175 of the way back towards the previous
                // map.
                const float still = std::max(0.0f, 1.0f - std::abs(l[c] - pl[c]) / LUMA_CHANGE);
                const float same = std::max(0.0f, 1.0f - std::abs(m[c] - prev[c]) / MAP_CHANGE);
                m[c] += KEEP_AT_MOST * still * same * (prev[c] - m[c]);
            }
        }
    }
    // copyTo stores deep copies, so later edits to map or luma leave the history as it is.
    map.copyTo(history.map);
    luma.copyTo(history.luma);
}

MaskHistory smooth_part_in_time(const std::vector<MaskHistory>& before, cv::Mat& map,
                                const cv::Mat& luma, cv::Rect area) {
    const MaskHistory* best = nullptr;
    int overlap = 0;
    for (const MaskHistory& h : before) {
        const int a = (h.area & area).area();
        // Crops with an empty map are skipped; on a tie the first one found is kept.
        if (a > overlap && !h.map.empty()) {
            overlap = a;
            best = &h;
        }
    }
    MaskHistory moved;
    if (best != nullptr) {
        // This crop's cell (u, v) lies at frame x = area.x + (u + 0.5) x cell width; that is cell
        // (x - old.x) / old cell width - 0.5 of the old crop.
        const cv::Rect& old = best->area;
        const double cw = static_cast<double>(area.width) / map.cols;
        const double ch = static_cast<double>(area.height) / map.rows;
        const double ow = static_cast<double>(old.width) / best->map.cols;
        const double oh = static_cast<double>(old.height) / best->map.rows;
        // Example: a crop at the same area with the same cell count gives scale 1 and offset 0.5 -
        // 0.5 = 0, so each cell reads its own old cell.
        const cv::Matx23d to_old(cw / ow, 0, (area.x + 0.5 * cw - old.x) / ow - 0.5, 0, ch / oh,
                                 (area.y + 0.5 * ch - old.y) / oh - 0.5);
        constexpr int FLAGS = cv::INTER_LINEAR | cv::WARP_INVERSE_MAP;
        cv::warpAffine(best->map, moved.map, to_old, map.size(), FLAGS, cv::BORDER_CONSTANT, 0);
        // Outside the old crop the luma is far from any real one: nothing there counts as still.
        cv::warpAffine(best->luma, moved.luma, to_old, map.size(), FLAGS, cv::BORDER_CONSTANT,
                       -10.0);
    }
    // Without an overlapping earlier crop, moved is empty and the map is simply stored as it is.
    smooth_in_time(moved, map, luma);
    // The area is set here because smooth_in_time does not set it.
    moved.area = area;
    return moved;
}

}  // namespace tv::mattecut
