#include "shape.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace tv::mattecut {

namespace {

// Above this sigma the blur runs on a picture scaled down so that its sigma is DIRECT_SIGMA: a
// Gaussian that wide carries no detail a scaled-down picture loses, and the kernel stays small
// (a feather of 1e9 would otherwise need a kernel wider than any int).
constexpr double DIRECT_SIGMA = 16.0;

// An odd kernel reaching at least three sigma on each side.
int kernel_size(double sigma) {
    return 2 * static_cast<int>(std::ceil(3.0 * sigma)) + 1;
}

void blur_in_place(cv::Mat& m, double sigma) {
    if (sigma <= DIRECT_SIGMA) {
        const int k = kernel_size(sigma);
        cv::GaussianBlur(m, m, cv::Size(k, k), sigma, sigma, cv::BORDER_REPLICATE);
        return;
    }
    const double f = sigma / DIRECT_SIGMA;  // may be inf
    const int sw = std::max(1, static_cast<int>(std::lround(std::min<double>(m.cols, m.cols / f))));
    const int sh = std::max(1, static_cast<int>(std::lround(std::min<double>(m.rows, m.rows / f))));
    cv::Mat small;
    cv::resize(m, small, cv::Size(sw, sh), 0, 0, cv::INTER_AREA);
    const double s = std::min(DIRECT_SIGMA, sigma * sw / m.cols);
    const int k = kernel_size(s);
    cv::GaussianBlur(small, small, cv::Size(k, k), s, s, cv::BORDER_REPLICATE);
    cv::resize(small, m, m.size(), 0, 0, cv::INTER_LINEAR);
}

}  // namespace

double feather_sigma(double feather, int w, int h) {
    return feather * std::min(w, h) / 1080.0;
}

void shape(const RawMask& raw, int w, int h, const tv::Opts& opts, std::vector<std::uint8_t>& buf) {
    cv::Mat out(h, w, CV_8U, buf.data());  // a view of buf: every step below writes into it
    if (!raw || raw->empty() || raw->channels() != 1) {
        out.setTo(0);
    } else {
        cv::Mat bytes = *raw;
        if (raw->depth() != CV_8U) raw->convertTo(bytes, CV_8U, 255.0);  // clamps and rounds
        if (bytes.cols == w && bytes.rows == h) {
            bytes.copyTo(out);
        } else {
            cv::resize(bytes, out, out.size(), 0, 0, cv::INTER_LINEAR);
        }
        const double sigma = feather_sigma(opts.feather, w, h);
        if (sigma > 0.05) blur_in_place(out, sigma);
    }
    if (opts.invert) cv::bitwise_not(out, out);
}

}  // namespace tv::mattecut
