#include "prompt.h"

#include <algorithm>
#include <cmath>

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

}  // namespace

cv::Rect prompt_area(const tv::Select& select, Point c, int w, int h, double growth) {
    double cw = 0, ch = 0;
    if (select.kind == "box" && select.w && select.h && std::isfinite(*select.w) &&
        std::isfinite(*select.h)) {
        cw = std::abs(*select.w) * w * (1 + 2 * BOX_MARGIN);
        ch = std::abs(*select.h) * h * (1 + 2 * BOX_MARGIN);
    }
    // A box never gives a crop smaller than a tenth of the point window: a thin box still sees
    // enough around it to tell an object from its background.
    const double window = POINT_WINDOW * std::min(w, h);
    cw = std::max(cw > 0 ? cw : window, window / 10) * growth;
    ch = std::max(ch > 0 ? ch : window, window / 10) * growth;
    cw = std::min<double>(cw, w);
    ch = std::min<double>(ch, h);
    const double cx = std::clamp(c.x * w, cw / 2, w - cw / 2);
    const double cy = std::clamp(c.y * h, ch / 2, h - ch / 2);
    const cv::Rect r(static_cast<int>(std::lround(cx - cw / 2)),
                     static_cast<int>(std::lround(cy - ch / 2)),
                     std::max(1, static_cast<int>(std::lround(cw))),
                     std::max(1, static_cast<int>(std::lround(ch))));
    return r & cv::Rect(0, 0, w, h);
}

std::optional<PromptMask> prompt_mask(const InstanceSource& src, const tv::FrameView& frame,
                                      const tv::Select& select, Point c) {
    const int w = frame.width, h = frame.height;
    std::optional<PromptMask> out;
    for (int growth = 0; growth <= MAX_GROWTHS; ++growth) {
        const cv::Rect area = prompt_area(select, c, w, h, std::pow(2.0, growth));
        if (area.empty()) return std::nullopt;
        const InputSpec spec{aspect_size(area.width, area.height, src.size, tv::ISNET_SIZE_STEP),
                             1.0f / 255.0f, -0.5f};
        const tv::Result<Instances> inst =
            find_instances(src, model_input(crop_view(frame, area), spec));
        if (!inst.ok()) return std::nullopt;
        out = PromptMask{{}, area};
        if (inst->all.empty()) continue;  // nothing here: a larger crop may hold the object
        // The prompt in the crop's own fractions.
        const Point local{(c.x * w - area.x) / area.width, (c.y * h - area.y) / area.height};
        tv::Select local_select = select;
        if (select.w) local_select.w = *select.w * w / area.width;
        if (select.h) local_select.h = *select.h * h / area.height;
        const Labels chosen = pick_at(label_image(*inst), inst->all, local_select, local);
        out->map = instances_mask(*inst, chosen);
        const bool whole = area == cv::Rect(0, 0, w, h);
        if (whole || chosen.size() != 1 || !cut_by_crop(inst->labels, chosen.front(), area, w, h)) {
            break;
        }
    }
    return out;
}

}  // namespace tv::mattecut
