/*
 * Scores shot cuts. thumb shrinks a grey frame to 24 x 24 levels from 0 to 1. cutScores compares
 * two thumbnails after removing each one's mean brightness. is_cut applies both thresholds, and
 * score_line renders a score as text.
 */
#include "boxfollow/cuts.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "common/numbers.h"

namespace tv::boxfollow {

Thumb thumb(const cv::Mat& grey) {
    Thumb out{};
    // Empty, non-8-bit-grey or unresizable input yields the all-zero thumbnail, which scores as
    // flat.
    if (grey.empty() || grey.type() != CV_8UC1) return out;
    cv::Mat small;
    try {
        cv::resize(grey, small, cv::Size(THUMB_SIDE, THUMB_SIDE), 0, 0, cv::INTER_AREA);
    } catch (const cv::Exception&) {
        return out;
    }
    for (int r = 0; r < THUMB_SIDE; ++r) {
        const std::uint8_t* row = small.ptr<std::uint8_t>(r);
        for (int c = 0; c < THUMB_SIDE; ++c) out[r * THUMB_SIDE + c] = row[c] / 255.0;
    }
    return out;
}

CutScores cutScores(std::span<const double> a, std::span<const double> b) {
    const std::size_t n = a.size();
    // Never reached by the pass (thumbnails are all one size); a NaN diff is never a cut.
    if (b.size() < n) return {std::nan(""), 1};
    double suma = 0, sumb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        suma += a[i];
        sumb += b[i];
    }
    // Removing each mean makes a uniform brightness shift harmless. Example: a all 0.2 and b all
    // 0.5 give diff 0, and both flat gives corr 1, so no cut.
    const double ma = suma / static_cast<double>(n);
    const double mb = sumb / static_cast<double>(n);
    double sad = 0, sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double da = a[i] - ma;
        const double db = b[i] - mb;
        sad += std::abs(da - db);
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    CutScores s;
    s.diff = sad / static_cast<double>(n);
    // A thumbnail this flat has no pattern to correlate.
    constexpr double FLAT = 0.000000001;
    // One flat and one patterned thumbnail give corr 0, below CUT_CORR, so diff alone decides the
    // cut.
    if (saa > FLAT && sbb > FLAT)
        s.corr = sab / std::sqrt(saa * sbb);
    else
        s.corr = saa + sbb > FLAT ? 0 : 1;
    return s;
}

bool is_cut(const CutScores& s, double cut_diff, double cut_corr) {
    return s.diff > cut_diff && s.corr < cut_corr;
}

// Each value is rounded by r4 before being written as number text.
std::string score_line(double t, const CutScores& s) {
    return "cut " + number_text(r4(t)) + " " + number_text(r4(s.diff)) + " " +
           number_text(r4(s.corr));
}

}  // namespace tv::boxfollow
