#include "temporal.h"

#include <algorithm>
#include <cmath>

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
                const float still = std::max(0.0f, 1.0f - std::abs(l[c] - pl[c]) / LUMA_CHANGE);
                const float same = std::max(0.0f, 1.0f - std::abs(m[c] - prev[c]) / MAP_CHANGE);
                m[c] += KEEP_AT_MOST * still * same * (prev[c] - m[c]);
            }
        }
    }
    map.copyTo(history.map);
    luma.copyTo(history.luma);
}

}  // namespace tv::mattecut
