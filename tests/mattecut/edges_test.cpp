// The guided upsampling and the smoothing in time, on hand-made frames and maps whose right
// answer is known: where the frame's edge is, and where a moving object is.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "temporal.h"
#include "upsample.h"

namespace {

// A BGRA frame: dark on the left, light from column `edge` on (a hard edge), with a little noise.
cv::Mat two_tone(int w, int h, int edge, cv::Scalar dark, cv::Scalar light) {
    cv::Mat f(h, w, CV_8UC4, dark);
    f(cv::Rect(edge, 0, w - edge, h)).setTo(light);
    cv::Mat noise(h, w, CV_8UC4);
    cv::randu(noise, 0, 3);
    f += noise;
    return f;
}

tv::FrameView view(const cv::Mat& bgra) {
    return {bgra.data, bgra.cols, bgra.rows, static_cast<int>(bgra.step), 0.0};
}

// Columns of a row of the 8-bit mask whose value lies strictly between 10 % and 90 %.
int soft_columns(const cv::Mat& mask, int row) {
    int n = 0;
    for (int c = 0; c < mask.cols; ++c) {
        const int v = mask.at<std::uint8_t>(row, c);
        if (v > 25 && v < 230) ++n;
    }
    return n;
}

// The first column at or above half.
int half_column(const cv::Mat& mask, int row) {
    for (int c = 0; c < mask.cols; ++c) {
        if (mask.at<std::uint8_t>(row, c) >= 128) return c;
    }
    return -1;
}

// A coarse map (one cell per 8 frame pixels) whose soft step lies near the frame's edge, as a
// model gives it: the mask must come out with its step on the frame's edge and about a pixel
// wide, where stretching the map linearly gives a ramp many pixels wide. Cases: the object on
// either side, and both tones of the object's colour against the background.
TEST(GuidedUpsample, PutsTheMaskEdgeOnTheFramesEdge) {
    struct Case {
        const char* what;
        cv::Scalar dark, light;
        bool object_light;
    } const cases[] = {
        {"light object", {40, 50, 60, 255}, {200, 190, 180, 255}, true},
        {"dark object", {40, 50, 60, 255}, {200, 190, 180, 255}, false},
        {"low contrast", {90, 90, 90, 255}, {120, 120, 120, 255}, true},
    };
    const int w = 320, h = 96, edge = 157;  // not on a cell boundary
    for (const Case& c : cases) {
        const cv::Mat frame = two_tone(w, h, edge, c.dark, c.light);
        cv::Mat map(h / 8, w / 8, CV_32F);
        for (int k = 0; k < map.cols; ++k) {
            const double x = (k + 0.5) * 8;  // the cell's centre in frame pixels
            const double v = 1 / (1 + std::exp(-(x - edge) / 6.0));  // a soft, 1-cell-wide step
            map.col(k).setTo(c.object_light ? v : 1 - v);
        }
        const tv::mattecut::Guide guide = tv::mattecut::make_guide(view(frame), map.size());
        cv::Mat out;
        tv::mattecut::guided_upsample(map, guide, out);
        ASSERT_EQ(out.size(), frame.size());
        cv::Mat stretched;
        cv::resize(map, stretched, frame.size(), 0, 0, cv::INTER_LINEAR);
        stretched.convertTo(stretched, CV_8U, 255);
        const int row = h / 2;
        EXPECT_GE(soft_columns(stretched, row), 8) << c.what << ": the case does not test much";
        EXPECT_LE(soft_columns(out, row), 2) << c.what;
        if (c.object_light) {
            EXPECT_NEAR(half_column(out, row), edge, 1) << c.what;
            EXPECT_EQ(out.at<std::uint8_t>(row, 10), 0) << c.what;
            EXPECT_EQ(out.at<std::uint8_t>(row, w - 10), 255) << c.what;
        } else {
            EXPECT_EQ(out.at<std::uint8_t>(row, 10), 255) << c.what;
            EXPECT_EQ(out.at<std::uint8_t>(row, w - 10), 0) << c.what;
        }
    }
}

// A flat frame gives the guide nothing to follow: the mask is the map stretched and steepened,
// so a map that is unsure everywhere (0.3) vanishes and a sure one stays whole.
TEST(GuidedUpsample, FlatFrameSteepensTheMap) {
    const cv::Mat frame(60, 80, CV_8UC4, cv::Scalar(128, 128, 128, 255));
    for (const auto& [value, want] : {std::pair{0.3f, 0}, std::pair{0.95f, 255}}) {
        const cv::Mat map(15, 20, CV_32F, cv::Scalar::all(value));
        cv::Mat out;
        tv::mattecut::guided_upsample(map, tv::mattecut::make_guide(view(frame), map.size()), out);
        double lo, hi;
        cv::minMaxLoc(out, &lo, &hi);
        EXPECT_EQ(lo, want) << value;
        EXPECT_EQ(hi, want) << value;
    }
}

// A bright block moving 3 cells per frame over a dark, noisy background, and the map of each
// frame marking it exactly: behind the block, where it was a frame ago, the smoothed map must
// let go at once (no trail), and where nothing changes it must stay.
// The guided filter written the plain way, with the coefficients stretched to two full-size
// planes by OpenCV's linear resize: the program's row-by-row stretch must match it.
cv::Mat guided_reference(const cv::Mat& mask, const tv::mattecut::Guide& guide) {
    const auto box = [](const cv::Mat& m) {
        cv::Mat out;
        const int k = 2 * tv::mattecut::GUIDE_RADIUS + 1;
        cv::boxFilter(m, out, CV_32F, {k, k}, {-1, -1}, true, cv::BORDER_REPLICATE);
        return out;
    };
    cv::Mat p;
    cv::min(cv::max(mask, 0.0), 1.0, p);
    const cv::Mat& in = guide.low;
    const cv::Mat mean_i = box(in), mean_p = box(p);
    const cv::Mat var_i = box(in.mul(in)) - mean_i.mul(mean_i);
    const cv::Mat cov_ip = box(in.mul(p)) - mean_i.mul(mean_p);
    const cv::Mat a = cov_ip / (var_i + tv::mattecut::GUIDE_EPS);
    const cv::Mat b = mean_p - a.mul(mean_i);
    cv::Mat big_a, big_b, luma;
    cv::resize(box(a), big_a, guide.full.size(), 0, 0, cv::INTER_LINEAR);
    cv::resize(box(b), big_b, guide.full.size(), 0, 0, cv::INTER_LINEAR);
    guide.full.convertTo(luma, CV_32F, 1 / 255.0);
    const cv::Mat q = big_a.mul(luma) + big_b;
    cv::Mat out;
    const double k = tv::mattecut::STEEPNESS;
    q.convertTo(out, CV_8U, 255.0 * k, 255.0 * (0.5 - 0.5 * k));
    return out;
}

TEST(GuidedUpsample, MatchesTheFilterWithFullSizeCoefficients) {
    // Sizes that do not divide evenly (and a map taller than wide) check the row placement and
    // both clamped ends.
    struct Case {
        cv::Size frame, map;
    } const cases[] = {
        {{1920, 1080}, {512, 288}}, {{1917, 1079}, {37, 21}}, {{301, 799}, {24, 64}}};
    cv::RNG rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame << " from " << c.map);
        cv::Mat frame(c.frame, CV_8UC4);
        cv::Mat coarse(c.frame.height / 16 + 1, c.frame.width / 16 + 1, CV_8UC4);
        rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
        cv::resize(coarse, frame, c.frame, 0, 0, cv::INTER_NEAREST);  // edges at many places
        cv::Mat map(c.map, CV_32F);
        rng.fill(map, cv::RNG::UNIFORM, -0.2, 1.2);
        const tv::mattecut::Guide guide = tv::mattecut::make_guide(view(frame), map.size());
        cv::Mat out;
        tv::mattecut::guided_upsample(map, guide, out);
        const cv::Mat want = guided_reference(map, guide);
        ASSERT_EQ(out.size(), want.size());
        cv::Mat diff;
        cv::absdiff(out, want, diff);
        double worst = 0;
        cv::minMaxLoc(diff, nullptr, &worst);
        EXPECT_LE(worst, 1.0);  // rounding of the float blends only
    }
}

// The guide's low plane is the luma averaged over each map cell, as OpenCV's INTER_AREA reduces
// (which rounds to bytes: half a level apart at most), whole and fractional factors alike; a map
// finer than the picture is left to INTER_AREA itself.
TEST(GuidedUpsample, GuideIsTheAreaMeanOfTheLuma) {
    struct Case {
        cv::Size frame, map;
    } const cases[] = {{{1920, 1080}, {512, 288}}, {{1920, 1080}, {640, 360}},
                       {{1917, 1079}, {37, 21}},   {{301, 799}, {24, 64}},
                       {{64, 48}, {64, 48}},       {{96, 96}, {192, 192}}};
    cv::RNG rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame << " to " << c.map);
        cv::Mat frame(c.frame, CV_8UC4);
        rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
        const tv::mattecut::Guide guide = tv::mattecut::make_guide(view(frame), c.map);
        cv::Mat luma, want;
        cv::cvtColor(frame, luma, cv::COLOR_BGRA2GRAY);
        cv::resize(luma, want, c.map, 0, 0, cv::INTER_AREA);
        ASSERT_EQ(guide.low.size(), c.map);
        ASSERT_EQ(guide.low.type(), CV_32F);
        cv::Mat got, diff;
        guide.low.convertTo(got, CV_32F, 255.0);
        want.convertTo(want, CV_32F);
        cv::absdiff(got, want, diff);
        double worst = 0;
        cv::minMaxLoc(diff, nullptr, &worst);
        EXPECT_LE(worst, 0.51);
    }
}

TEST(SmoothInTime, MovingEdgeLeavesNoTrail) {
    const int w = 96, h = 32;
    tv::mattecut::MaskHistory history;
    cv::RNG rng(3);
    for (int t = 0; t < 12; ++t) {
        const int x0 = 10 + 3 * t;
        cv::Mat luma(h, w, CV_32F, cv::Scalar::all(0.2));
        luma(cv::Rect(x0, 8, 20, 16)).setTo(0.8);
        cv::Mat noise(h, w, CV_32F);
        rng.fill(noise, cv::RNG::NORMAL, 0, 0.008);
        luma += noise;
        cv::Mat map(h, w, CV_32F, cv::Scalar::all(0));
        map(cv::Rect(x0, 8, 20, 16)).setTo(1);
        tv::mattecut::smooth_in_time(history, map, luma);
        if (t == 0) continue;
        const int row = 16;
        EXPECT_LT(map.at<float>(row, x0 - 1), 0.5f) << "frame " << t << ": trail behind";
        EXPECT_LT(map.at<float>(row, x0 - 3), 0.5f) << "frame " << t << ": trail behind";
        EXPECT_GT(map.at<float>(row, x0), 0.5f) << "frame " << t << ": front edge lost";
        EXPECT_GT(map.at<float>(row, x0 + 19), 0.5f) << "frame " << t;
        EXPECT_LT(map.at<float>(row, x0 + 20), 0.5f) << "frame " << t;
    }
}

// On a still picture a map that wavers from frame to frame (the model unsure at an edge) is
// calmed: the change between consecutive smoothed maps is well below the raw maps' change.
TEST(SmoothInTime, StillPictureCalmsAWaveringMap) {
    const cv::Mat luma(16, 16, CV_32F, cv::Scalar::all(0.5));
    tv::mattecut::MaskHistory history;
    double raw_change = 0, smooth_change = 0;
    float prev_raw = 0, prev_smooth = 0;
    for (int t = 0; t < 20; ++t) {
        const float raw = t % 2 == 0 ? 0.35f : 0.65f;
        cv::Mat map(16, 16, CV_32F, cv::Scalar::all(raw));
        tv::mattecut::smooth_in_time(history, map, luma);
        if (t > 0) {
            raw_change += std::abs(raw - prev_raw);
            smooth_change += std::abs(map.at<float>(5, 5) - prev_smooth);
        }
        prev_raw = raw;
        prev_smooth = map.at<float>(5, 5);
    }
    EXPECT_LT(smooth_change, 0.4 * raw_change);
}

// A map of another size (the frame's size changed) starts afresh instead of mixing.
TEST(SmoothInTime, NewSizeStartsAfresh) {
    tv::mattecut::MaskHistory history;
    cv::Mat a(8, 8, CV_32F, cv::Scalar::all(1)), luma_a(8, 8, CV_32F, cv::Scalar::all(0.5));
    tv::mattecut::smooth_in_time(history, a, luma_a);
    cv::Mat b(4, 8, CV_32F, cv::Scalar::all(0)), luma_b(4, 8, CV_32F, cv::Scalar::all(0.5));
    tv::mattecut::smooth_in_time(history, b, luma_b);
    EXPECT_EQ(cv::countNonZero(b), 0);
    EXPECT_EQ(history.map.size(), cv::Size(8, 4));
}

// A crop that follows a moving person keeps its history: the crop of the frame before, 12 frame
// pixels further left, is resampled onto the new crop's cells. On a still picture the map of the
// new crop (a wavering 0.6 over the object) is pulled towards the old crop's 1 exactly where the
// object lies in the frame, and cells the old crop did not cover are left as they are.
TEST(SmoothInTime, MovedCropKeepsItsHistoryInPlace) {
    // Crops of 64 x 64 frame pixels at 2 pixels per cell; the object covers frame columns 40..71.
    const cv::Rect before_area(20, 0, 64, 64), now_area(32, 0, 64, 64);
    const auto object_map = [](cv::Rect area, float value) {
        cv::Mat m(32, 32, CV_32F, cv::Scalar::all(0));
        for (int c = 0; c < 32; ++c) {
            const int x = area.x + 2 * c + 1;  // the cell's centre in the frame
            if (x >= 40 && x < 72) m.col(c).setTo(value);
        }
        return m;
    };
    const cv::Mat luma(32, 32, CV_32F, cv::Scalar::all(0.5));
    tv::mattecut::MaskHistory old;
    cv::Mat old_map = object_map(before_area, 1.0f);
    tv::mattecut::smooth_in_time(old, old_map, luma);
    old.area = before_area;

    // Something new at the new crop's right edge, where the old crop never looked.
    cv::Mat map = object_map(now_area, 0.8f);
    map.colRange(27, 32).setTo(0.8f);
    const tv::mattecut::MaskHistory made =
        tv::mattecut::smooth_part_in_time({old}, map, luma, now_area);
    EXPECT_EQ(made.area, now_area);
    for (int c = 0; c < 32; ++c) {
        const int x = now_area.x + 2 * c + 1;
        const float v = map.at<float>(16, c);
        if (x >= 44 && x < 68) {
            EXPECT_GT(v, 0.85f) << "frame column " << x << ": history not applied in place";
        } else if (c >= 27) {
            EXPECT_FLOAT_EQ(v, 0.8f) << "frame column " << x << ": the old crop never saw it";
        } else if (x < 36 || (x >= 76 && x < 84)) {
            EXPECT_LT(v, 0.1f) << "frame column " << x;
        }
    }
    // No overlapping crop before: nothing to smooth against.
    cv::Mat fresh = object_map(now_area, 0.6f);
    old.area = cv::Rect(200, 200, 64, 64);
    tv::mattecut::smooth_part_in_time({old}, fresh, luma, now_area);
    EXPECT_EQ(cv::countNonZero(fresh != object_map(now_area, 0.6f)), 0);
}

}  // namespace
