/*
 * Chooses which labelled objects on a frame form the subject. pick finds a centre with centreAt;
 * pick_at then asks box_vote for the majority label inside a box, or point_choice for the label
 * under or nearest a point. Any case without an answer falls back to every label.
 */
#include "pick.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace tv::mattecut {

namespace {

// Pixel coordinates are clamped to this magnitude before truncation, far outside any label image.
// With both sides of the image below it as well, a squared distance is the sum of two terms below
// (2^31)^2 and fits a signed 64-bit integer.
constexpr double PIXEL_LIMIT = 1073741824.0;  // 2^30

// NaN would make the cast undefined, so it maps to 0. The clamp handles infinities and huge
// values, and the cast then truncates toward zero.
std::int64_t trunc_px(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int64_t>(std::clamp(v, -PIXEL_LIMIT, PIXEL_LIMIT));
}

}  // namespace

std::optional<Point> centreAt(const tv::Select& select, const tv::Opts& opts, double time) {
    Point c;
    if (!opts.track.empty()) {
        const tv::Centre* best = &opts.track.front();
        for (const tv::Centre& e : opts.track) {
            if (std::abs(e.t - time) < std::abs(best->t - time)) best = &e;
        }
        c = {best->x, best->y};
    } else {
        if (!select.x || !select.y) return std::nullopt;
        c = {*select.x + select.w.value_or(0) / 2, *select.y + select.h.value_or(0) / 2};
    }
    if (!std::isfinite(c.x) || !std::isfinite(c.y)) return std::nullopt;
    return c;
}

std::optional<int> box_vote(const LabelImage& img, Point c, double w, double h) {
    const std::int64_t x0 = trunc_px(img.mw * (c.x - w / 2));
    const std::int64_t x1 = trunc_px(img.mw * (c.x + w / 2));
    const std::int64_t y0 = trunc_px(img.mh * (c.y - h / 2));
    const std::int64_t y1 = trunc_px(img.mh * (c.y + h / 2));
    // Each end is at least one past its start, so a box thinner than a pixel still reads the pixel
    // under it: c.x = 0.5 and w = 0 on 100 columns scans column 50 alone.
    const std::int64_t row_end = std::min<std::int64_t>(std::max(y0 + 1, y1), img.mh);
    const std::int64_t col_end = std::min<std::int64_t>(std::max(x0 + 1, x1), img.mw);
    std::map<int, std::int64_t> counts;
    for (std::int64_t r = std::max<std::int64_t>(y0, 0); r < row_end; ++r) {
        for (std::int64_t k = std::max<std::int64_t>(x0, 0); k < col_end; ++k) {
            if (const int v = img.at(r, k); v != 0) ++counts[v];
        }
    }
    std::optional<int> best;
    std::int64_t best_count = 0;
    for (const auto& [label, count] : counts) {  // ascending labels: a tie keeps the smaller
        // Strictly greater, with labels visited in ascending order, so a tie keeps the smaller
        // label.
        if (count > best_count) {
            best = label;
            best_count = count;
        }
    }
    return best;
}

std::optional<int> point_choice(const LabelImage& img, Point c) {
    // An empty image, or a side at or over PIXEL_LIMIT, yields none, which keeps the squared
    // distances below within int64.
    if (img.mw <= 0 || img.mh <= 0 || img.mw >= PIXEL_LIMIT || img.mh >= PIXEL_LIMIT) {
        return std::nullopt;
    }
    const std::int64_t px = trunc_px(img.mw * c.x);
    const std::int64_t py = trunc_px(img.mh * c.y);
    // Only the lookup is clamped; px and py stay unclamped for the distances. For example, c =
    // (1.2, 0.5) on 100 x 50 reads row 25, column 99, but measures distances from column 120.
    const int v = img.at(std::clamp<std::int64_t>(py, 0, img.mh - 1),
                         std::clamp<std::int64_t>(px, 0, img.mw - 1));
    if (v != 0) return v;
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    std::optional<int> label;
    // A full scan runs when the point's pixel is background. Strict less-than keeps the first
    // nearest pixel in row-major order.
    for (std::int64_t j = 0; j < img.mh; ++j) {
        const std::int64_t dy2 = (j - py) * (j - py);
        if (dy2 >= best) continue;  // no pixel of this row can be nearer
        for (std::int64_t k = 0; k < img.mw; ++k) {
            const int l = img.at(j, k);
            if (l == 0) continue;
            const std::int64_t d = dy2 + (k - px) * (k - px);
            if (d < best) {
                best = d;
                label = l;
            }
        }
    }
    return label;
}

Labels pick(const LabelImage& img, const Labels& all, const tv::Select& select,
            const tv::Opts& opts, double time) {
    if (select.kind == "subject" || all.size() < 2) return all;
    const std::optional<Point> c = centreAt(select, opts, time);
    if (!c) return all;
    return pick_at(img, all, select, *c);
}

Labels pick_at(const LabelImage& img, const Labels& all, const tv::Select& select, Point c) {
    if (select.kind == "subject" || all.size() < 2) return all;
    std::optional<int> chosen;
    // A box kind without both w and h falls to the point rule.
    if (select.kind == "box" && select.w && select.h) {
        chosen = box_vote(img, c, *select.w, *select.h);
    } else {
        chosen = point_choice(img, c);
    }
    // When nothing is found, every object stays selected, so a non-empty `all` never gives an
    // empty result.
    if (!chosen) return all;
    return {*chosen};
}

}  // namespace tv::mattecut
