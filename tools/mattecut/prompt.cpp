#include "prompt.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "labels.h"
#include "model_input.h"

namespace tv::mattecut {

namespace {

// The part of the frame a crop covers, as a frame view of its own.
tv::FrameView crop_view(const tv::FrameView& frame, cv::Rect r) {
    return {frame.data + static_cast<std::ptrdiff_t>(r.y) * frame.stride + 4 * r.x, r.width,
            r.height, frame.stride, frame.time};
}

// Whether the label's pixels reach an edge of the map that is not also an edge of the frame.
bool cut_by_crop(const cv::Mat& labels, int label, cv::Rect area, int w, int h) {
    const auto any = [&](const cv::Mat& line) { return cv::countNonZero(line == label) > 0; };
    return (area.x > 0 && any(labels.col(0))) || (area.y > 0 && any(labels.row(0))) ||
           (area.x + area.width < w && any(labels.col(labels.cols - 1))) ||
           (area.y + area.height < h && any(labels.row(labels.rows - 1)));
}

// The crop of the frame at `size` pixels, BGR.
cv::Mat crop_bgr(const tv::FrameView& frame, cv::Rect area, cv::Size size) {
    const cv::Mat whole(frame.height, frame.width, CV_8UC4, const_cast<std::uint8_t*>(frame.data),
                        static_cast<std::size_t>(frame.stride));
    cv::Mat bgra, bgr;
    cv::resize(whole(area), bgra, size, 0, 0, cv::INTER_AREA);
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
}

// A box prompt: kind "box" with a finite w and h.
bool is_box(const tv::Select& select) {
    return select.kind == "box" && select.w && select.h && std::isfinite(*select.w) &&
           std::isfinite(*select.h);
}

// Whether a point's neighbourhood holds the colour: the 16-level bin of each channel, with the
// bins beside it, counted over the object-possible pixels of `near`.
class NearColours {
  public:
    NearColours(const cv::Mat& bgr, const cv::Mat& seeds, cv::Rect near) {
        std::vector<int> hist(BINS * BINS * BINS, 0);
        for (int r = near.y; r < near.y + near.height; ++r) {
            const cv::Vec3b* c = bgr.ptr<cv::Vec3b>(r);
            const std::uint8_t* m = seeds.ptr<std::uint8_t>(r);
            for (int k = near.x; k < near.x + near.width; ++k) {
                if ((m[k] & 1) == 0) continue;
                ++hist[static_cast<std::size_t>(
                    bin(c[k][0] / STEP, c[k][1] / STEP, c[k][2] / STEP))];
                ++total_;
            }
        }
        // Each bin with its 26 neighbours: a shade between two bins counts on both sides.
        counts_.assign(hist.size(), 0);
        for (int b = 0; b < BINS; ++b) {
            for (int g = 0; g < BINS; ++g) {
                for (int r = 0; r < BINS; ++r) {
                    int sum = 0;
                    for (int db = std::max(b - 1, 0); db <= std::min(b + 1, BINS - 1); ++db) {
                        for (int dg = std::max(g - 1, 0); dg <= std::min(g + 1, BINS - 1); ++dg) {
                            for (int dr = std::max(r - 1, 0); dr <= std::min(r + 1, BINS - 1);
                                 ++dr) {
                                sum += hist[static_cast<std::size_t>(bin(db, dg, dr))];
                            }
                        }
                    }
                    counts_[static_cast<std::size_t>(bin(b, g, r))] = sum;
                }
            }
        }
    }
    // Whether fewer than RARE_COLOUR of the counted pixels have about this colour.
    bool rare(const cv::Vec3b& c) const {
        return counts_[static_cast<std::size_t>(bin(c[0] / STEP, c[1] / STEP, c[2] / STEP))] <
               RARE_COLOUR * total_;
    }

  private:
    static constexpr int BINS = 16, STEP = 256 / BINS;
    static int bin(int b, int g, int r) { return (b * BINS + g) * BINS + r; }
    std::vector<int> counts_;
    double total_ = 0;
};

// The faint objects far from a point: the connected parts of the saliency at FAR_SALIENCY or more
// that do not hold the point and lie mostly outside `near`. 255 on them, the size of sal.
cv::Mat far_objects(const cv::Mat& sal, cv::Point point, cv::Rect near) {
    cv::Mat parts;
    const int n = cv::connectedComponents(sal >= FAR_SALIENCY, parts, 8, CV_32S);
    cv::Mat in_near(parts.size(), CV_8U, cv::Scalar(0));
    in_near(near).setTo(255);
    const std::vector<int> total =
        count_under(parts, n, cv::Mat(parts.size(), CV_8U, cv::Scalar(255)));
    const std::vector<int> inside = count_under(parts, n, in_near);
    std::vector<std::uint8_t> far(total.size(), 0);
    const auto mine = static_cast<std::size_t>(parts.at<std::int32_t>(point));
    for (std::size_t l = 1; l < far.size(); ++l) {
        far[l] = l != mine && 2 * inside[l] < total[l] ? 255 : 0;
    }
    return paint_labels(parts, far);
}

}  // namespace

cv::Rect2d prompt_rect(const tv::Select& select, Point c, int w, int h, double point_box) {
    double pw = 0, ph = 0;
    if (is_box(select)) {
        pw = std::abs(*select.w) * w;
        ph = std::abs(*select.h) * h;
    } else {
        pw = ph = point_box * std::min(w, h);
    }
    return {c.x * w - pw / 2, c.y * h - ph / 2, pw, ph};
}

cv::Rect prompt_area(const tv::Select& select, Point c, int w, int h, double growth,
                     double point_box) {
    const cv::Rect2d p = prompt_rect(select, c, w, h, point_box);
    // A box never gives a crop smaller than a tenth of the frame's shorter side: a thin box still
    // sees enough around it to tell an object from its background.
    const double least = std::min(w, h) / 10.0;
    double cw = std::max(p.width * (1 + 2 * BOX_MARGIN), least) * growth;
    double ch = std::max(p.height * (1 + 2 * BOX_MARGIN), least) * growth;
    cw = std::min<double>(cw, w);
    ch = std::min<double>(ch, h);
    if (!std::isfinite(cw) || !std::isfinite(ch)) return {};
    const double cx = std::clamp(c.x * w, cw / 2, w - cw / 2);
    const double cy = std::clamp(c.y * h, ch / 2, h - ch / 2);
    const cv::Rect r(static_cast<int>(std::lround(cx - cw / 2)),
                     static_cast<int>(std::lround(cy - ch / 2)),
                     std::max(1, static_cast<int>(std::lround(cw))),
                     std::max(1, static_cast<int>(std::lround(ch))));
    return r & cv::Rect(0, 0, w, h);
}

cv::Mat close_gaps(const cv::Mat& fg, const cv::Mat& bgr) {
    cv::Mat out = fg.clone();
    const int d = static_cast<int>(std::lround(GAP_SHARE * std::sqrt(cv::countNonZero(fg)))) | 1;
    if (d < 3) return out;
    const cv::Mat disc = cv::getStructuringElement(cv::MORPH_ELLIPSE, {d, d});
    cv::Mat closed;
    cv::morphologyEx(fg, closed, cv::MORPH_CLOSE, disc);
    cv::Mat gaps, stats, centroids;
    const int n = cv::connectedComponentsWithStats(closed & ~fg, gaps, stats, centroids, 8, CV_32S);
    if (n <= 1) return out;
    const cv::Mat outside = closed == 0;
    const cv::Mat reach = cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * d + 1, 2 * d + 1});
    for (int l = 1; l < n; ++l) {
        // The gap and the background around it, within the reach of the disc's width.
        const cv::Rect r =
            cv::Rect(stats.at<int>(l, cv::CC_STAT_LEFT) - d, stats.at<int>(l, cv::CC_STAT_TOP) - d,
                     stats.at<int>(l, cv::CC_STAT_WIDTH) + 2 * d,
                     stats.at<int>(l, cv::CC_STAT_HEIGHT) + 2 * d) &
            cv::Rect({}, fg.size());
        const cv::Mat gap = gaps(r) == l;
        cv::Mat around;
        cv::dilate(gap, around, reach);
        around &= outside(r);
        if (cv::countNonZero(around) == 0) continue;
        const cv::Scalar a = cv::mean(bgr(r), gap), b = cv::mean(bgr(r), around);
        const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
        if (std::sqrt(d0 * d0 + d1 * d1 + d2 * d2) >= GAP_CONTRAST) out(r).setTo(255, gap);
    }
    return out;
}

Instances with_colour_cut(const Instances& inst, const cv::Mat& bgr, const CutPrompt& cut_prompt) {
    const cv::Size size = bgr.size();
    cv::Mat sal, lab;
    cv::resize(inst.saliency, sal, size, 0, 0, cv::INTER_AREA);
    cv::resize(inst.labels, lab, size, 0, 0, cv::INTER_NEAREST);
    const cv::Rect prompt = cut_prompt.rect & cv::Rect({}, size);
    const bool box = cut_prompt.box;
    const Point at = cut_prompt.at;
    // Which of ISNet's objects belong to the prompt: the one under the point, or those with most
    // of their pixels inside the box.
    const int n = static_cast<int>(inst.all.size());
    std::vector<char> ours(static_cast<std::size_t>(n) + 1, 0);
    if (box) {
        std::vector<int> inside(static_cast<std::size_t>(n) + 1, 0), total(inside);
        for (int r = 0; r < size.height; ++r) {
            const std::int32_t* l = lab.ptr<std::int32_t>(r);
            for (int k = 0; k < size.width; ++k) {
                ++total[static_cast<std::size_t>(l[k])];
                if (prompt.contains({k, r})) ++inside[static_cast<std::size_t>(l[k])];
            }
        }
        for (int l = 1; l <= n; ++l) ours[l] = 2 * inside[l] > total[l];
    }
    // The point's pixel, when it lies in the crop.
    std::optional<cv::Point> point;
    if (!box && at.x >= 0 && at.x < 1 && at.y >= 0 && at.y < 1) {
        point = cv::Point(std::min(static_cast<int>(at.x * size.width), size.width - 1),
                          std::min(static_cast<int>(at.y * size.height), size.height - 1));
        ours[static_cast<std::size_t>(lab.at<std::int32_t>(*point))] = 1;
        ours[0] = 0;
    }
    cv::Mat seeds(size, CV_8U, cv::Scalar(box ? cv::GC_BGD : cv::GC_PR_BGD));
    seeds(prompt).setTo(cv::GC_PR_FGD);
    if (!box) {
        // The band holds inside the point's square too: where the square reaches the crop's edge
        // the frame's edge cut it, and without the band nothing there was surely background.
        const int band =
            std::min(std::max(2, static_cast<int>(EDGE_BAND * std::min(size.width, size.height))),
                     std::min(size.width, size.height));
        seeds.colRange(0, band).setTo(cv::GC_BGD);
        seeds.rowRange(0, band).setTo(cv::GC_BGD);
        seeds.colRange(size.width - band, size.width).setTo(cv::GC_BGD);
        seeds.rowRange(size.height - band, size.height).setTo(cv::GC_BGD);
    }
    for (int r = 0; r < size.height; ++r) {
        const float* s = sal.ptr<float>(r);
        const std::int32_t* l = lab.ptr<std::int32_t>(r);
        std::uint8_t* m = seeds.ptr<std::uint8_t>(r);
        for (int k = 0; k < size.width; ++k) {
            if (!box && m[k] == cv::GC_PR_FGD && s[k] < FAINT) m[k] = cv::GC_PR_BGD;
            if (l[k] == 0 || s[k] < SURE) continue;
            m[k] = ours[static_cast<std::size_t>(l[k])] ? cv::GC_FGD : cv::GC_BGD;
        }
    }
    // Another object beside the one under the point, far from it, must neither teach the cut's
    // object model its colours nor join the object where they touch: ISNet's fainter objects there
    // are background, and so is what may be the object far from the point in a colour that is rare
    // near it (a teal sign beside green leaves).
    cv::Mat far;
    if (point) {
        const int half = std::max(prompt.width, prompt.height) / 4;
        const cv::Rect near =
            cv::Rect(point->x - half, point->y - half, 2 * half + 1, 2 * half + 1) &
            cv::Rect({}, size);
        far = far_objects(sal, *point, near);
        seeds.setTo(cv::GC_BGD, far & (seeds == cv::GC_PR_FGD));
        const NearColours colours(bgr, seeds, near);
        cv::Mat rare(size, CV_8U, cv::Scalar(0));
        for (int r = 0; r < size.height; ++r) {
            const cv::Vec3b* c = bgr.ptr<cv::Vec3b>(r);
            const std::uint8_t* m = seeds.ptr<std::uint8_t>(r);
            std::uint8_t* o = rare.ptr<std::uint8_t>(r);
            for (int k = 0; k < size.width; ++k) {
                if (m[k] == cv::GC_PR_FGD && !near.contains({k, r}) && colours.rare(c[k])) {
                    o[k] = 255;
                }
            }
        }
        // Only solid patches: specks and thin blades of a rare shade are the object's own.
        cv::morphologyEx(rare, rare, cv::MORPH_OPEN,
                         cv::getStructuringElement(cv::MORPH_ELLIPSE, {RARE_PATCH, RARE_PATCH}));
        seeds.setTo(cv::GC_PR_BGD, rare);
    }
    if (point) {
        const int side = std::min(size.width, size.height);
        cv::Mat disc(size, CV_8U, cv::Scalar(0));
        // Around the point, what ISNet sees at least faintly is the object.
        cv::circle(disc, *point, std::max(2, static_cast<int>(POINT_SURE * side)), cv::Scalar(1),
                   cv::FILLED);
        seeds.setTo(cv::GC_FGD, disc & (seeds == cv::GC_PR_FGD));
        // What the point touches may be the object, even where ISNet sees nothing.
        disc.setTo(0);
        cv::circle(disc, *point, std::max(2, side / 100), cv::Scalar(1), cv::FILLED);
        seeds.setTo(cv::GC_PR_FGD, disc & (seeds == cv::GC_PR_BGD));
    }
    const int fg_side = cv::countNonZero(seeds & 1);
    constexpr int LEAST = 64;
    if (fg_side < LEAST || static_cast<int>(seeds.total()) - fg_side < LEAST) return inst;
    cv::Mat bgd, fgd;
    cv::theRNG().state = 0x5eed;  // k-means starts: the same picture gives the same cut
    try {
        cv::grabCut(bgr, seeds, cv::Rect(), bgd, fgd, CUT_ITERATIONS, cv::GC_INIT_WITH_MASK);
    } catch (const cv::Exception&) {
        return inst;
    }
    // A point says nothing of the object's outline, so the cut may leave out a part whose colour
    // the background has too (a white label); a box keeps such parts already.
    const cv::Mat fg = (seeds & 1) != 0;
    cv::Mat object = box ? fg : close_gaps(fg, bgr);
    if (!far.empty()) {
        // Kept FAR_GAP pixels off the far objects: the leaves in front of a sign's post would
        // otherwise join the sign to the plant in the map split below.
        cv::Mat around;
        cv::dilate(
            far, around,
            cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * FAR_GAP + 1, 2 * FAR_GAP + 1}));
        object.setTo(0, around);
    }
    cv::Mat cut;
    object.convertTo(cut, CV_32F, 1 / 255.0);
    cv::resize(cut, cut, inst.saliency.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat merged;
    cv::max(inst.saliency, cut, merged);
    return split_instances(std::move(merged));
}

Instances cut_crop(const Instances& inst, const tv::FrameView& frame, cv::Rect area, cv::Rect2d p,
                   Point local, bool box) {
    // The colour cut, on the crop at CUT_SIZE, with the prompt's rectangle (clipped to the crop)
    // in its pixels.
    const double scale =
        std::min(1.0, static_cast<double>(CUT_SIZE) / std::max(area.width, area.height));
    const cv::Size small(std::max(1, static_cast<int>(std::lround(area.width * scale))),
                         std::max(1, static_cast<int>(std::lround(area.height * scale))));
    const double sx = static_cast<double>(small.width) / area.width;
    const double sy = static_cast<double>(small.height) / area.height;
    const cv::Rect2d in = p & cv::Rect2d(area.x, area.y, area.width, area.height);
    const cv::Rect prompt(static_cast<int>(std::lround((in.x - area.x) * sx)),
                          static_cast<int>(std::lround((in.y - area.y) * sy)),
                          static_cast<int>(std::lround(in.width * sx)),
                          static_cast<int>(std::lround(in.height * sy)));
    return with_colour_cut(inst, crop_bgr(frame, area, small), {prompt, local, box});
}

std::optional<PromptMask> prompt_mask(const InstanceSource& src, const tv::FrameView& frame,
                                      const tv::Select& select, Point c, double point_box) {
    const int w = frame.width, h = frame.height;
    const bool box = is_box(select);
    const cv::Rect2d p = prompt_rect(select, c, w, h, point_box);
    std::optional<PromptMask> out;
    for (int growth = 0; growth <= MAX_GROWTHS; ++growth) {
        const cv::Rect area = prompt_area(select, c, w, h, std::pow(2.0, growth), point_box);
        if (area.empty()) return std::nullopt;
        const InputSpec spec{aspect_size(area.width, area.height, src.size, tv::ISNET_SIZE_STEP),
                             1.0f / 255.0f, -0.5f};
        tv::Result<Instances> found =
            find_instances(src, model_input(crop_view(frame, area), spec));
        if (!found.ok()) return std::nullopt;
        Instances inst = std::move(*found);
        // The prompt in the crop's own fractions.
        const Point local{(c.x * w - area.x) / area.width, (c.y * h - area.y) / area.height};
        inst = cut_crop(inst, frame, area, p, local, box);
        out = PromptMask{{}, area};
        if (inst.all.empty()) continue;  // nothing here: a larger crop may hold the object
        tv::Select local_select = select;
        if (select.w) local_select.w = *select.w * w / area.width;
        if (select.h) local_select.h = *select.h * h / area.height;
        const Labels chosen = pick_at(label_image(inst), inst.all, local_select, local);
        out->map = instances_mask(inst, chosen);
        const bool whole = area == cv::Rect(0, 0, w, h);
        if (whole || chosen.size() != 1 || !cut_by_crop(inst.labels, chosen.front(), area, w, h)) {
            break;
        }
    }
    return out;
}

}  // namespace tv::mattecut
