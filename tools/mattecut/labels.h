// Per-label passes over a label image (CV_32S, labels 0..count-1, as connectedComponents gives):
// the pixels of a mask counted per label, and the image painted through a table indexed by label.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include <opencv2/core.hpp>

namespace tv::mattecut {

// How many pixels of each label lie where `mask` (CV_8U, the labels' size) is non-zero.
inline std::vector<int> count_under(const cv::Mat& labels, int count, const cv::Mat& mask) {
    std::vector<int> n(static_cast<std::size_t>(std::max(count, 1)), 0);
    for (int r = 0; r < labels.rows; ++r) {
        const std::int32_t* l = labels.ptr<std::int32_t>(r);
        const std::uint8_t* m = mask.ptr<std::uint8_t>(r);
        for (int c = 0; c < labels.cols; ++c) {
            if (m[c] != 0) ++n[static_cast<std::size_t>(l[c])];
        }
    }
    return n;
}

// Each pixel's label replaced by table[label]: CV_8U for a table of bytes, CV_32S for labels.
template <class T>
cv::Mat paint_labels(const cv::Mat& labels, const std::vector<T>& table) {
    static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int32_t>);
    cv::Mat out(labels.size(), std::is_same_v<T, std::uint8_t> ? CV_8U : CV_32S);
    for (int r = 0; r < labels.rows; ++r) {
        const std::int32_t* l = labels.ptr<std::int32_t>(r);
        T* o = out.ptr<T>(r);
        for (int c = 0; c < labels.cols; ++c) o[c] = table[static_cast<std::size_t>(l[c])];
    }
    return out;
}

}  // namespace tv::mattecut
