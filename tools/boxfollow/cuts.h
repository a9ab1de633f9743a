// Shot-cut detection on tiny grey thumbnails.
#pragma once

#include <array>
#include <span>
#include <string>

#include <opencv2/core.hpp>

namespace tv::boxfollow {

inline constexpr int THUMB_SIDE = 24;

// A cut: the thumbnails differ by more than the diff threshold and correlate less than CUT_CORR.
// The diff threshold is TV_TRACK_CUT when set; the correlation threshold is fixed.
inline constexpr double DEFAULT_CUT_DIFF = 0.12;
inline constexpr double CUT_CORR = 0.4;

// Grey levels 0 (black) to 1 (white) of a 24 x 24 picture, row-major, row 0 at the top.
using Thumb = std::array<double, THUMB_SIDE * THUMB_SIDE>;

// The whole 8-bit grey picture stretched to 24 x 24 by area averaging, values byte / 255.
// An empty or unusable picture gives a flat black thumbnail.
Thumb thumb(const cv::Mat& grey);

struct CutScores {
    double diff = 0;  // mean absolute difference after each thumbnail lost its own mean
    double corr = 0;  // correlation coefficient; 0 when one is flat, 1 when both are
};

// b must hold at least as many values as a; every mean and the diff are taken over a's length.
CutScores cutScores(std::span<const double> a, std::span<const double> b);

// diff > cut_diff and corr < cut_corr, both strict.
bool is_cut(const CutScores& s, double cut_diff, double cut_corr = CUT_CORR);

// "cut <t> <diff> <corr>", each value r4-rounded number text.
std::string score_line(double t, const CutScores& s);

}  // namespace tv::boxfollow
