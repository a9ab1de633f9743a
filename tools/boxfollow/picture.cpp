#include "boxfollow/picture.h"

#include <opencv2/imgproc.hpp>

namespace tv::boxfollow {

Status to_picture(const FrameView& f, Picture& p) {
    const Error unusable{Stage::convert, "the picture cannot be copied", f.time};
    if (f.data == nullptr || f.width <= 0 || f.height <= 0 || f.stride < 4 * f.width)
        return unusable;
    // A header over the grabber's buffer; the conversions below copy out of it.
    const cv::Mat bgra(f.height, f.width, CV_8UC4, const_cast<std::uint8_t*>(f.data),
                       static_cast<std::size_t>(f.stride));
    try {
        cv::cvtColor(bgra, p.bgr, cv::COLOR_BGRA2BGR);
        cv::cvtColor(bgra, p.grey, cv::COLOR_BGRA2GRAY);
    } catch (const cv::Exception&) {
        return unusable;
    }
    p.time = f.time;
    return ok_status();
}

}  // namespace tv::boxfollow
