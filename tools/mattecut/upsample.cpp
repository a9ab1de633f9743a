#include "upsample.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace tv::mattecut {

namespace {

cv::Mat box(const cv::Mat& m) {
    cv::Mat out;
    const int k = 2 * GUIDE_RADIUS + 1;
    cv::boxFilter(m, out, CV_32F, {k, k}, {-1, -1}, true, cv::BORDER_REPLICATE);
    return out;
}

}  // namespace

Guide make_guide(const tv::FrameView& frame, cv::Size low) {
    Guide g;
    const cv::Mat bgra(frame.height, frame.width, CV_8UC4, const_cast<std::uint8_t*>(frame.data),
                       static_cast<std::size_t>(frame.stride));
    cv::cvtColor(bgra, g.full, cv::COLOR_BGRA2GRAY);
    cv::Mat small;
    cv::resize(g.full, small, low, 0, 0, cv::INTER_AREA);
    small.convertTo(g.low, CV_32F, 1 / 255.0);
    return g;
}

void guided_upsample(const cv::Mat& mask, const Guide& guide, cv::Mat& out) {
    cv::Mat p;
    cv::min(cv::max(mask, 0.0), 1.0, p);
    const cv::Mat& in = guide.low;
    const cv::Mat mean_i = box(in);
    const cv::Mat mean_p = box(p);
    const cv::Mat var_i = box(in.mul(in)) - mean_i.mul(mean_i);
    const cv::Mat cov_ip = box(in.mul(p)) - mean_i.mul(mean_p);
    const cv::Mat a = cov_ip / (var_i + GUIDE_EPS);
    const cv::Mat b = mean_p - a.mul(mean_i);
    // The coefficients are stretched to the frame's width here and blended between two of these
    // rows per output row in the loop below: the same linear stretch, without writing and reading
    // back two full-size float planes (16 MB per 1080p frame).
    const cv::Size size = guide.full.size();
    cv::Mat wide_a, wide_b;
    cv::resize(box(a), wide_a, {size.width, a.rows}, 0, 0, cv::INTER_LINEAR);
    cv::resize(box(b), wide_b, {size.width, b.rows}, 0, 0, cv::INTER_LINEAR);
    out.create(size, CV_8U);
    const double row_scale = static_cast<double>(a.rows) / size.height;
    // alpha = 0.5 + STEEPNESS x (a x luma + b - 0.5), in bytes, folded into one multiply-add.
    const float k = static_cast<float>(STEEPNESS);
    for (int r = 0; r < size.height; ++r) {
        // Source row as a linear resize places it: centres aligned, clamped at both ends.
        const double at = std::clamp((r + 0.5) * row_scale - 0.5, 0.0, a.rows - 1.0);
        const int r0 = static_cast<int>(at);
        const int r1 = std::min(r0 + 1, a.rows - 1);
        const float w = static_cast<float>(at - r0);
        const float* a0 = wide_a.ptr<float>(r0);
        const float* a1 = wide_a.ptr<float>(r1);
        const float* b0 = wide_b.ptr<float>(r0);
        const float* b1 = wide_b.ptr<float>(r1);
        const std::uint8_t* lr = guide.full.ptr<std::uint8_t>(r);
        std::uint8_t* o = out.ptr<std::uint8_t>(r);
        for (int c = 0; c < size.width; ++c) {
            const float ac = a0[c] + w * (a1[c] - a0[c]);
            const float bc = b0[c] + w * (b1[c] - b0[c]);
            const float q = ac * (lr[c] * (1.0f / 255.0f)) + bc;
            const float v = 255.0f * (0.5f + k * (q - 0.5f));
            // NOLINTNEXTLINE(bugprone-incorrect-roundings): not negative after the clamp
            o[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
        }
    }
}

}  // namespace tv::mattecut
