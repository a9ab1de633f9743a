#include "subject.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "labels.h"
#include "prompt.h"

namespace tv::mattecut {

namespace {

// The components of a mask, labelled once for every seed looked up in them.
struct Components {
    cv::Mat labels;  // CV_32S, 0 outside the mask
    int count = 0;   // labels, the background's included
};

Components components(const cv::Mat& fg) {
    Components c;
    c.count = cv::connectedComponents(fg, c.labels, 8, CV_32S);
    return c;
}

// The pixels of the components that hold a pixel of `seed`.
cv::Mat touching(const Components& cc, const cv::Mat& seed) {
    const std::vector<int> under = count_under(cc.labels, cc.count, seed);
    std::vector<std::uint8_t> hit(under.size(), 0);
    for (std::size_t l = 1; l < under.size(); ++l) hit[l] = under[l] > 0 ? 255 : 0;
    return paint_labels(cc.labels, hit);
}

// The pixel of `own` nearest its centroid: on the object even when it is not convex.
cv::Point inner_point(const cv::Mat& own) {
    const cv::Moments m = cv::moments(own, true);
    const cv::Point2d centre(m.m10 / m.m00, m.m01 / m.m00);
    std::vector<cv::Point> points;
    cv::findNonZero(own, points);
    cv::Point best = points.front();
    double best_d = std::numeric_limits<double>::infinity();
    for (const cv::Point& p : points) {
        const double d = (p.x - centre.x) * (p.x - centre.x) + (p.y - centre.y) * (p.y - centre.y);
        if (d < best_d) {
            best_d = d;
            best = p;
        }
    }
    return best;
}

// The share of its convex hull that a mask of `area` pixels fills.
double solidity(const cv::Mat& mask, int area) {
    std::vector<cv::Point> points, hull;
    cv::findNonZero(mask, points);
    cv::convexHull(points, hull);
    return area / std::max(1.0, cv::contourArea(hull));
}

}  // namespace

std::vector<PartialObject> partial_objects(const Instances& inst) {
    std::vector<PartialObject> out;
    if (inst.all.empty()) return out;
    const double total = static_cast<double>(inst.saliency.total());
    const Components faint = components(inst.saliency >= FAINT);
    for (const int l : inst.all) {
        const cv::Mat own = inst.labels == l;
        const int own_area = cv::countNonZero(own);
        if (own_area == 0 || own_area > PARTIAL_SURE * total) continue;
        const cv::Mat halo = touching(faint, own);
        const int halo_area = cv::countNonZero(halo);
        if (halo_area < COMPACT_HALO * total) continue;
        if (halo_area < PARTIAL_HALO * total && solidity(halo, halo_area) < COMPACT_SOLIDITY) {
            continue;
        }
        if (cv::countNonZero(halo & (inst.labels != l) & (inst.labels != 0)) > 0) continue;
        const cv::Point p = inner_point(own);
        out.push_back({l, {(p.x + 0.5) / inst.saliency.cols, (p.y + 0.5) / inst.saliency.rows}});
    }
    return out;
}

Instances with_partial_cuts(const Instances& inst, const tv::FrameView& frame) {
    const std::vector<PartialObject> partial = partial_objects(inst);
    if (partial.empty()) return inst;
    const int w = frame.width, h = frame.height;
    const cv::Size map = inst.saliency.size();
    const double mx = static_cast<double>(map.width) / w, my = static_cast<double>(map.height) / h;
    cv::Mat merged = inst.saliency.clone();
    tv::Select point;
    point.kind = "point";
    for (const PartialObject& o : partial) {
        // The crop a point on the object would get, and the same part of the map (rounded
        // outwards: at most a map pixel more).
        const cv::Rect area = prompt_area(point, o.at, w, h, 1.0);
        const cv::Rect part = cv::Rect(cv::Point(static_cast<int>(std::floor(area.x * mx)),
                                                 static_cast<int>(std::floor(area.y * my))),
                                       cv::Point(static_cast<int>(std::ceil(area.br().x * mx)),
                                                 static_cast<int>(std::ceil(area.br().y * my)))) &
                              cv::Rect({}, map);
        if (area.empty() || part.empty()) continue;
        const Point local{(o.at.x * w - area.x) / area.width, (o.at.y * h - area.y) / area.height};
        const Instances cut = cut_crop(split_instances(inst.saliency(part).clone()), frame, area,
                                       prompt_rect(point, o.at, w, h), local, false);
        // The object the cut found under the point, added to the map.
        const cv::Point at(std::min(part.width - 1, static_cast<int>(local.x * part.width)),
                           std::min(part.height - 1, static_cast<int>(local.y * part.height)));
        const int label = cut.labels.at<std::int32_t>(at);
        if (label == 0) continue;
        cv::Mat into = merged(part);
        cv::max(into, instances_mask(cut, {label}), into);
    }
    return split_instances(std::move(merged));
}

}  // namespace tv::mattecut
