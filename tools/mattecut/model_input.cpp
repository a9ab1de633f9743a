/*
 * Turns a BGRA frame, or a clipped part of it, into the 1 x 3 x H x W float blob a model takes,
 * and checks that a model's single output is a map of that input's size. aspect_size gives the
 * model size, model_input fills the blob, and run_map runs the net on it.
 */
#include "model_input.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace tv::mattecut {

// Example: 1920 x 1080 with long_side 512 and step 32 gives 512 x 288, since 1080 scales to 288,
// which is nine steps. The max with 1 keeps a zero size from dividing by zero.
cv::Size aspect_size(int w, int h, int long_side, int step) {
    const double longer = std::max(std::max(w, h), 1);
    const auto side = [&](int v) {
        const double scaled = long_side * (v / longer);
        return std::max(step, static_cast<int>(std::lround(scaled / step)) * step);
    };
    return {side(w), side(h)};
}

cv::Mat model_input(const tv::FrameView& frame, cv::Rect area, const InputSpec& spec) {
    // The wrapper uses the frame's stride, so padding past the width stays out of the picture.
    const cv::Mat whole(frame.height, frame.width, CV_8UC4, const_cast<std::uint8_t*>(frame.data),
                        static_cast<std::size_t>(frame.stride));
    // The area is clipped to the frame first, so a rectangle reaching outside it never reads past
    // the pixels.
    const cv::Mat bgra = whole(area & cv::Rect(0, 0, frame.width, frame.height));
    const int sw = spec.size.width;
    const int sh = spec.size.height;
    // Averaging by whole factors takes OpenCV's fast path; the few columns and rows that do not
    // fill a whole block at the right and bottom edges are left out.
    const int kx = std::max(1, bgra.cols / sw);
    const int ky = std::max(1, bgra.rows / sh);
    cv::Mat reduced = bgra;
    // Example: a 1920 x 1080 area for 512 x 288 gives kx = ky = 3, averaging down to 640 x 360
    // before the linear step to 512 x 288.
    if (kx > 1 || ky > 1) {
        const int rw = bgra.cols / kx;
        const int rh = bgra.rows / ky;
        cv::resize(bgra(cv::Rect(0, 0, rw * kx, rh * ky)), reduced, cv::Size(rw, rh), 0, 0,
                   cv::INTER_AREA);
    }
    cv::Mat sized;
    cv::resize(reduced, sized, spec.size, 0, 0, cv::INTER_LINEAR);

    const int dims[] = {1, 3, sh, sw};
    cv::Mat blob(4, dims, CV_32F);
    const std::size_t plane = static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh);
    // The planes are R, G, B while the bytes are B, G, R, A, so the channels are swapped as they
    // are written and alpha is dropped.
    float* red = blob.ptr<float>();
    float* green = red + plane;
    float* blue = green + plane;
    for (int r = 0; r < sh; ++r) {
        const std::uint8_t* px = sized.ptr<std::uint8_t>(r);
        const std::size_t at = static_cast<std::size_t>(r) * static_cast<std::size_t>(sw);
        for (int k = 0; k < sw; ++k, px += 4) {
            blue[at + k] = px[0] * spec.scale + spec.offset;
            green[at + k] = px[1] * spec.scale + spec.offset;
            red[at + k] = px[2] * spec.scale + spec.offset;
        }
    }
    return blob;
}

cv::Mat model_input(const tv::FrameView& frame, const InputSpec& spec) {
    return model_input(frame, cv::Rect(0, 0, frame.width, frame.height), spec);
}

tv::Result<cv::Mat> run_map(const tv::Net& net, const cv::Mat& input) {
    tv::Result<std::vector<cv::Mat>> run = tv::run_net(net, input);
    if (!run.ok()) return run.error();
    const cv::Mat* out = run->size() == 1 ? &run->front() : nullptr;
    // The input must be 4-D too, so that its size[2] and size[3] are the H and W the output has to
    // match.
    if (out == nullptr || out->type() != CV_32F || out->dims != 4 || out->size[0] != 1 ||
        out->size[1] != 1 || input.dims != 4 || out->size[2] != input.size[2] ||
        out->size[3] != input.size[3]) {
        return tv::Error{tv::Stage::model, "the output is not one map of the input's size"};
    }
    // The same values, owned with the output's reference count.
    return out->reshape(1, {out->size[2], out->size[3]});
}

}  // namespace tv::mattecut
