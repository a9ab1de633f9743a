#include "model_input.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace mattecut {

cv::Mat model_input(const tv::FrameView& frame, const InputSpec& spec) {
    const cv::Mat bgra(frame.height, frame.width, CV_8UC4, const_cast<std::uint8_t*>(frame.data),
                       static_cast<std::size_t>(frame.stride));
    const int s = spec.size;
    // Averaging by whole factors takes OpenCV's fast path; the few columns and rows that do not
    // fill a whole block at the right and bottom edges are left out.
    const int kx = std::max(1, frame.width / s);
    const int ky = std::max(1, frame.height / s);
    cv::Mat reduced = bgra;
    if (kx > 1 || ky > 1) {
        const int rw = frame.width / kx;
        const int rh = frame.height / ky;
        cv::resize(bgra(cv::Rect(0, 0, rw * kx, rh * ky)), reduced, cv::Size(rw, rh), 0, 0,
                   cv::INTER_AREA);
    }
    cv::Mat square;
    cv::resize(reduced, square, cv::Size(s, s), 0, 0, cv::INTER_LINEAR);

    const int dims[] = {1, 3, s, s};
    cv::Mat blob(4, dims, CV_32F);
    const std::size_t plane = static_cast<std::size_t>(s) * static_cast<std::size_t>(s);
    float* red = blob.ptr<float>();
    float* green = red + plane;
    float* blue = green + plane;
    for (int r = 0; r < s; ++r) {
        const std::uint8_t* px = square.ptr<std::uint8_t>(r);
        const std::size_t at = static_cast<std::size_t>(r) * static_cast<std::size_t>(s);
        for (int k = 0; k < s; ++k, px += 4) {
            blue[at + k] = px[0] * spec.scale + spec.offset;
            green[at + k] = px[1] * spec.scale + spec.offset;
            red[at + k] = px[2] * spec.scale + spec.offset;
        }
    }
    return blob;
}

}  // namespace mattecut
