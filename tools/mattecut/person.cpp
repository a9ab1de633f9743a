// Person source: MediaPipe selfie segmentation, 256 x 256 RGB in, one soft person channel out.
#include <opencv2/imgproc.hpp>

#include "models/models.h"
#include "sources.h"

namespace mattecut {

namespace {

constexpr int SELFIE_SIZE = 256;

// The model's input: the frame squeezed to 256 x 256, RGB, 0..1, NCHW.
cv::Mat selfie_input(const cv::Mat& bgra) {
    cv::Mat small;
    cv::resize(bgra, small, cv::Size(SELFIE_SIZE, SELFIE_SIZE), 0, 0, cv::INTER_AREA);
    cv::Mat rgb;
    cv::cvtColor(small, rgb, cv::COLOR_BGRA2RGB);
    return cv::dnn::blobFromImage(rgb, 1.0 / 255.0);
}

// The output as a 2-D float map (it arrives as 1 x 1 x H x W); empty when it has another shape.
cv::Mat as_map(const cv::Mat& out) {
    if (out.type() != CV_32F || out.dims != 4 || out.size[0] != 1 || out.size[1] != 1) return {};
    return cv::Mat(out.size[2], out.size[3], CV_32F, const_cast<uchar*>(out.data));
}

std::optional<cv::Mat> run_selfie(cv::dnn::Net& net, const cv::Mat& bgra) {
    try {
        net.setInput(selfie_input(bgra));
        cv::Mat map = as_map(net.forward());
        if (map.empty()) return std::nullopt;
        return map.clone();  // the net reuses its output memory on the next frame
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::variant<PersonSource, std::string> load_person() {
    tv::LoadedNet loaded = tv::load_net(tv::SELFIE_MODEL);
    if (!loaded.ok()) return loaded.error;
    PersonSource src{loaded.net};
    // A damaged graph may read fine and fail only when run: try it once on a blank picture.
    const cv::Mat blank(SELFIE_SIZE, SELFIE_SIZE, CV_8UC4, cv::Scalar::all(0));
    const std::optional<cv::Mat> out = run_selfie(src.net, blank);
    if (!out || out->rows != SELFIE_SIZE || out->cols != SELFIE_SIZE) {
        return "cannot run model " + std::string(tv::SELFIE_MODEL);
    }
    return src;
}

RawMask person_mask(PersonSource& src, const tv::FrameView& frame) {
    const cv::Mat bgra(frame.height, frame.width, CV_8UC4, const_cast<std::uint8_t*>(frame.data),
                       static_cast<std::size_t>(frame.stride));
    return run_selfie(src.net, bgra);
}

}  // namespace mattecut
