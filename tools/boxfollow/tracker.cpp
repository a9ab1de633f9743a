#include "boxfollow/tracker.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/tracking.hpp>

namespace tv::boxfollow {

struct Tracker {
    Box seed;
    Box last;
    cv::Ptr<cv::TrackerCSRT> csrt;    // made on the first picture
    cv::Mat templ;                    // grey TEMPLATE_SIDE x TEMPLATE_SIDE under the seed box
    double shrinkx = 1, shrinky = 1;  // reported box / CSRT's box, below 1 for tiny seeds
};

// CSRT cannot start on a box of a few pixels (it throws); such a box is followed through a box of
// at least this many pixels around it, and reported at its own size.
constexpr double MIN_SIDE = 12;

void TrackerDeleter::operator()(Tracker* t) const {
    delete t;
}

TrackerPtr new_tracker(const Box& seed) {
    TrackerPtr t(new Tracker);
    t->seed = seed;
    t->last = seed;
    return t;
}

namespace {

// Pixel rectangle (origin top-left) of a tracker-coordinate box on a w x h picture.
cv::Rect2d to_pixels(const Box& b, int w, int h) {
    return {b.x * w, (1 - (b.y + b.h)) * h, b.w * w, b.h * h};
}

Box from_pixels(const cv::Rect2d& r, int w, int h) {
    return {r.x / w, 1 - (r.y + r.height) / h, r.width / w, r.height / h};
}

// Whole pixels, at least 1 x 1; the caller checks that it overlaps the picture.
cv::Rect round_rect(const cv::Rect2d& r) {
    const int x0 = static_cast<int>(std::floor(r.x));
    const int y0 = static_cast<int>(std::floor(r.y));
    const int x1 = std::max(x0 + 1, static_cast<int>(std::ceil(r.x + r.width)));
    const int y1 = std::max(y0 + 1, static_cast<int>(std::ceil(r.y + r.height)));
    return {x0, y0, x1 - x0, y1 - y0};
}

bool finite_box(const Box& b) {
    return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.w) && std::isfinite(b.h) &&
           b.w > 0 && b.h > 0;
}

// NCC over two equally sized 8-bit patches. Two flat patches match (1); one flat patch against
// a textured one does not (0).
double ncc(const cv::Mat& a, const cv::Mat& b) {
    const int n = a.rows * a.cols;
    double sa = 0, sb = 0;
    for (int r = 0; r < a.rows; ++r) {
        const std::uint8_t* pa = a.ptr<std::uint8_t>(r);
        const std::uint8_t* pb = b.ptr<std::uint8_t>(r);
        for (int c = 0; c < a.cols; ++c) {
            sa += pa[c];
            sb += pb[c];
        }
    }
    const double ma = sa / n, mb = sb / n;
    double sab = 0, saa = 0, sbb = 0;
    for (int r = 0; r < a.rows; ++r) {
        const std::uint8_t* pa = a.ptr<std::uint8_t>(r);
        const std::uint8_t* pb = b.ptr<std::uint8_t>(r);
        for (int c = 0; c < a.cols; ++c) {
            const double da = pa[c] - ma, db = pb[c] - mb;
            sab += da * db;
            saa += da * da;
            sbb += db * db;
        }
    }
    // Below one grey level of spread on average a patch counts as flat.
    const double flat = 1.0 * n;
    const bool fa = saa < flat, fb = sbb < flat;
    if (fa || fb) return fa && fb ? 1 : 0;
    return sab / std::sqrt(saa * sbb);
}

}  // namespace

cv::Mat sample_patch(const cv::Mat& grey, const Box& box) {
    cv::Mat out;
    if (grey.empty() || !finite_box(box)) return out;
    const cv::Rect whole(0, 0, grey.cols, grey.rows);
    const cv::Rect px = round_rect(to_pixels(box, grey.cols, grey.rows)) & whole;
    if (px.empty()) return out;
    cv::resize(grey(px), out, cv::Size(TEMPLATE_SIDE, TEMPLATE_SIDE), 0, 0, cv::INTER_AREA);
    return out;
}

double patch_confidence(const cv::Mat& grey, const Box& box, const cv::Mat& templ) {
    if (grey.empty() || templ.empty() || !finite_box(box)) return 0;
    const int W = grey.cols, H = grey.rows;
    const cv::Rect2d picture(0, 0, W, H);
    const cv::Rect2d full = to_pixels(box, W, H);
    const cv::Rect2d seen = full & picture;
    if (seen.width <= 0 || seen.height <= 0) return 0;
    const double inside = (seen.width * seen.height) / (full.width * full.height);

    // The part of the template that corresponds to the visible part of the box.
    const double sx = TEMPLATE_SIDE / full.width, sy = TEMPLATE_SIDE / full.height;
    cv::Rect tr(static_cast<int>(std::lround((seen.x - full.x) * sx)),
                static_cast<int>(std::lround((seen.y - full.y) * sy)),
                static_cast<int>(std::lround(seen.width * sx)),
                static_cast<int>(std::lround(seen.height * sy)));
    tr &= cv::Rect(0, 0, TEMPLATE_SIDE, TEMPLATE_SIDE);
    if (tr.width < 2 || tr.height < 2) return 0;
    const cv::Mat part = templ(tr);

    double c = 0;
    cv::Scalar mean, dev;
    cv::meanStdDev(part, mean, dev);
    if (dev[0] < 1) {
        // A flat template has no correlation to search for: compare flat with flat directly.
        const cv::Rect px = round_rect(seen) & cv::Rect(0, 0, W, H);
        if (px.empty()) return 0;
        cv::Mat patch;
        cv::resize(grey(px), patch, tr.size(), 0, 0, cv::INTER_AREA);
        c = ncc(patch, part);
    } else {
        // The best match within a small margin around the box: trackers place a box a few
        // pixels off, and a fine texture decorrelates within a few pixels.
        const double mx = SEARCH_MARGIN * full.width, my = SEARCH_MARGIN * full.height;
        const cv::Rect2d around =
            cv::Rect2d(seen.x - mx, seen.y - my, seen.width + 2 * mx, seen.height + 2 * my) &
            picture;
        const cv::Rect px = round_rect(around) & cv::Rect(0, 0, W, H);
        if (px.empty()) return 0;
        const cv::Size size(std::max(tr.width, static_cast<int>(std::lround(px.width * sx))),
                            std::max(tr.height, static_cast<int>(std::lround(px.height * sy))));
        cv::Mat region, scores;
        cv::resize(grey(px), region, size, 0, 0, cv::INTER_AREA);
        cv::matchTemplate(region, part, scores, cv::TM_CCOEFF_NORMED);
        cv::minMaxLoc(scores, nullptr, &c);
    }
    return std::clamp(c, 0.0, 1.0) * std::clamp(inside, 0.0, 1.0);
}

std::optional<Observation> track(Tracker& t, const Picture& p) {
    if (p.bgr.empty() || p.grey.empty()) return std::nullopt;
    const int W = p.width(), H = p.height();
    try {
        if (!t.csrt) {
            if (!finite_box(t.seed)) return std::nullopt;
            cv::Rect2d px = to_pixels(t.seed, W, H);
            const double gw = std::max(px.width, MIN_SIDE), gh = std::max(px.height, MIN_SIDE);
            t.shrinkx = px.width / gw;
            t.shrinky = px.height / gh;
            px = cv::Rect2d(px.x + px.width / 2 - gw / 2, px.y + px.height / 2 - gh / 2, gw, gh);
            const cv::Rect start = round_rect(px) & cv::Rect(0, 0, W, H);
            if (start.empty()) return std::nullopt;
            t.templ = sample_patch(p.grey, t.seed);
            if (t.templ.empty()) return std::nullopt;
            t.csrt = cv::TrackerCSRT::create();
            t.csrt->init(p.bgr, start);
            t.last = t.seed;
            // The template is the patch under this very box: a perfect match by construction.
            return Observation{t.last, 1.0F};
        } else {
            cv::Rect r;
            if (!t.csrt->update(p.bgr, r)) return Observation{t.last, 0.0F};
            const double w = r.width * t.shrinkx, h = r.height * t.shrinky;
            t.last = from_pixels(
                cv::Rect2d(r.x + r.width / 2.0 - w / 2, r.y + r.height / 2.0 - h / 2, w, h), W, H);
        }
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    const double conf = patch_confidence(p.grey, t.last, t.templ);
    return Observation{t.last, static_cast<float>(conf)};
}

}  // namespace tv::boxfollow
