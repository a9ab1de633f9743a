// Mask shaping into buf, against independent reference computations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "shape.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

tv::Opts opts(double feather, bool invert = false) {
    tv::Opts o;
    o.feather = feather;
    o.invert = invert;
    return o;
}

// A hard-edged frame-sized mask: a filled rectangle of 1.0 on 0.0.
cv::Mat hard_rect(int w, int h, cv::Rect r) {
    cv::Mat m(h, w, CV_32F, cv::Scalar::all(0));
    m(r).setTo(1.0);
    return m;
}

// The reference blur: a float Gaussian reaching six sigma on each side, edge pixels repeated.
cv::Mat reference_blur(const cv::Mat& mask01, double sigma) {
    const int radius = static_cast<int>(std::ceil(6 * sigma));
    const cv::Mat k = cv::getGaussianKernel(2 * radius + 1, sigma, CV_64F);
    cv::Mat out;
    cv::sepFilter2D(mask01, out, CV_32F, k, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    return out * 255.0;
}

double max_diff(const Bytes& buf, const cv::Mat& ref) {
    const cv::Mat got(ref.rows, ref.cols, CV_8U, const_cast<std::uint8_t*>(buf.data()));
    cv::Mat got_f;
    got.convertTo(got_f, CV_32F);
    return cv::norm(got_f, ref, cv::NORM_INF);
}

TEST(Shape, SigmaFollowsFeatherAndTheShorterSide) {
    struct Case {
        double feather;
        int w, h;
        double sigma;
    } const cases[] = {
        {1.2, 1920, 1080, 1.2}, {1.2, 1280, 720, 0.8},    {1.2, 1080, 1920, 1.2},
        {1.2, 3840, 2160, 2.4}, {0.04, 1920, 1080, 0.04}, {-1, 1920, 1080, -1},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(tv::mattecut::feather_sigma(c.feather, c.w, c.h), c.sigma)
            << c.feather << " " << c.w << "x" << c.h;
    }
}

TEST(Shape, BlursWithTheFeatherSigmaIntoBufInPlace) {
    const int w = 160, h = 90;  // sigma = feather x 90 / 1080
    const cv::Mat raw = hard_rect(w, h, {40, 20, 60, 40});
    for (const double feather : {12.0, 40.0, 300.0}) {  // sigma 1, 3.3 and 25 (scaled-down path)
        Bytes buf(w * h, 77);
        const std::uint8_t* before = buf.data();
        tv::mattecut::shape(raw, w, h, opts(feather), buf);
        EXPECT_EQ(buf.data(), before);
        const double sigma = tv::mattecut::feather_sigma(feather, w, h);
        EXPECT_LE(max_diff(buf, reference_blur(raw, sigma)), sigma > 16 ? 4.0 : 1.5)
            << "feather " << feather;
    }
}

TEST(Shape, NoBlurAtOrBelowTheThreshold) {
    const int w = 1920, h = 1080;
    const cv::Mat raw = hard_rect(w, h, {500, 300, 400, 200});
    cv::Mat want;
    raw.convertTo(want, CV_32F, 255.0);
    for (const double feather : {0.05, 0.04, 0.0, -1.0}) {
        Bytes buf(w * h);
        tv::mattecut::shape(raw, w, h, opts(feather), buf);
        EXPECT_EQ(max_diff(buf, want), 0.0) << "feather " << feather;
    }
    // Just above it the edge softens.
    Bytes buf(w * h);
    tv::mattecut::shape(raw, w, h, opts(0.5), buf);
    EXPECT_GT(buf[300 * w + 499], 0);
    EXPECT_LT(buf[300 * w + 500], 255);
}

TEST(Shape, EdgesAreExtendedNotFadedToZero) {
    // A subject touching the top and left frame edges stays fully opaque there after the blur.
    const int w = 64, h = 48;
    Bytes buf(w * h);
    tv::mattecut::shape(hard_rect(w, h, {0, 0, 32, 24}), w, h, opts(24.0), buf);  // sigma 1.07
    for (int k = 0; k < 20; ++k) EXPECT_EQ(buf[k], 255) << "top row, column " << k;
    for (int r = 0; r < 16; ++r) EXPECT_EQ(buf[r * w], 255) << "left column, row " << r;
}

TEST(Shape, StretchesClampsAndInverts) {
    // A 4 x 2 float mask over a 40 x 20 frame: left half 1.7 (clamped to 1), right half -0.5
    // (clamped to 0); feather 0 keeps the stretched values unblurred.
    cv::Mat raw(2, 4, CV_32F, cv::Scalar::all(-0.5));
    raw.colRange(0, 2).setTo(1.7);
    const int w = 40, h = 20;
    Bytes buf(w * h);
    tv::mattecut::shape(raw, w, h, opts(0), buf);
    EXPECT_EQ(buf[5 * w + 0], 255);
    EXPECT_EQ(buf[5 * w + 14], 255);
    EXPECT_EQ(buf[5 * w + 25], 0);
    EXPECT_EQ(buf[19 * w + 39], 0);
    EXPECT_GT(buf[5 * w + 20], 0);  // linear across the middle, not nearest
    EXPECT_LT(buf[5 * w + 20], 255);

    Bytes inv(w * h);
    tv::mattecut::shape(raw, w, h, opts(0, true), inv);
    for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(inv[i], 255 - buf[i]) << i;

    // No mask: 0 everywhere, 255 with invert, whatever buf held before.
    Bytes none(w * h, 9);
    tv::mattecut::shape(std::nullopt, w, h, opts(1.2), none);
    EXPECT_EQ(none, Bytes(w * h, 0));
    tv::mattecut::shape(std::nullopt, w, h, opts(1.2, true), none);
    EXPECT_EQ(none, Bytes(w * h, 255));
}

TEST(Shape, HugeFeathersFinish) {
    const int w = 320, h = 180;
    const cv::Mat raw = hard_rect(w, h, {0, 0, 160, 180});
    for (const double feather : {1e6, 1e300, std::numeric_limits<double>::infinity()}) {
        Bytes buf(w * h);
        tv::mattecut::shape(raw, w, h, opts(feather), buf);
        // Blurred far beyond the frame: flat to within a few steps.
        const auto [lo, hi] = std::minmax_element(buf.begin(), buf.end());
        EXPECT_LE(*hi - *lo, 8) << "feather " << feather;
    }
}

}  // namespace
