// Instance selection: which of the objects found on a frame form the subject, from the Select's
// point or box, or from the track centre nearest in time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/records.h"

namespace tv::mattecut {

// A selection centre in picture coordinates (fractions of the frame, origin top-left).
struct Point {
    double x = 0;
    double y = 0;
};

// Instance labels, ascending. 0 is never a label.
using Labels = std::vector<int>;

// The label image at the segmentation's own resolution: 0 = background, any other value is the
// label of the object covering the pixel. stride counts elements, not bytes, and is >= mw.
struct LabelImage {
    const std::int32_t* data = nullptr;
    int mw = 0;
    int mh = 0;
    std::ptrdiff_t stride = 0;

    std::int32_t at(std::int64_t row, std::int64_t col) const { return data[row * stride + col]; }
};

// The selection centre at `time`: the track centre nearest in time (the earliest listed among
// equally near ones), else (x + w/2, y + h/2) with an absent w or h counting as 0, else none (no
// x or y). A centre that is not finite counts as none.
std::optional<Point> centreAt(const tv::Select& select, const tv::Opts& opts, double time);

// The label with most pixels inside the box of size (w, h) centred on c; ties go to the smallest
// label. None when the box holds only background or lies outside the image.
std::optional<int> box_vote(const LabelImage& img, Point c, double w, double h);

// The label under c, else the label of the nearest labelled pixel (the first in row-major order
// among equally near ones), measured from c's own pixel even outside the image. None when the
// image holds no label.
std::optional<int> point_choice(const LabelImage& img, Point c);

// The labels to mask for a frame at `time`: all of them for "subject", for fewer than two
// objects, or when there is no centre or the box finds nothing; otherwise the one chosen object.
// Never empty when `all` is not.
Labels pick(const LabelImage& img, const Labels& all, const tv::Select& select,
            const tv::Opts& opts, double time);

// The same choice for a known centre c, with the box's w and h (select.w, select.h) as fractions
// of this label image.
Labels pick_at(const LabelImage& img, const Labels& all, const tv::Select& select, Point c);

}  // namespace tv::mattecut
