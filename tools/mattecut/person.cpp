// Person source: MediaPipe selfie segmentation, 256 x 256 RGB in, one soft person channel out.
#include "models/models.h"
#include "sources.h"

namespace mattecut {

namespace {

constexpr int SELFIE_SIZE = 256;

// The output as a 2-D float map (it arrives as 1 x 1 x H x W); empty when it has another shape.
cv::Mat as_map(const tv::NetOutputs& run) {
    if (!run.ok() || run.outputs.size() != 1) return {};
    const cv::Mat& out = run.outputs[0];
    if (out.type() != CV_32F || out.dims != 4 || out.size[0] != 1 || out.size[1] != 1) return {};
    return cv::Mat(out.size[2], out.size[3], CV_32F, const_cast<uchar*>(out.data));
}

}  // namespace

InputSpec person_input_spec() {
    return {SELFIE_SIZE, 1.0f / 255.0f, 0.0f};
}

RawMask person_mask(PersonSource& src, const cv::Mat& input) {
    const tv::NetOutputs run = tv::run_net(src.net, input);
    const cv::Mat map = as_map(run);
    if (map.empty()) return std::nullopt;
    return map.clone();  // a 2-D Mat of its own, not a view of the run's output
}

RawMask person_mask(PersonSource& src, const tv::FrameView& frame) {
    return person_mask(src, model_input(frame, person_input_spec()));
}

std::variant<PersonSource, std::string> load_person() {
    tv::LoadedNet loaded = tv::load_net(tv::SELFIE_MODEL);
    if (!loaded.ok()) return loaded.error;
    PersonSource src{std::move(loaded.net)};
    // A damaged graph may read fine and fail only when run: try it once on a blank picture.
    const std::vector<std::uint8_t> blank(4 * SELFIE_SIZE * SELFIE_SIZE, 0);
    const tv::FrameView frame{blank.data(), SELFIE_SIZE, SELFIE_SIZE, 4 * SELFIE_SIZE, 0.0};
    const RawMask out = person_mask(src, frame);
    if (!out || out->rows != SELFIE_SIZE || out->cols != SELFIE_SIZE) {
        return "cannot run model " + std::string(tv::SELFIE_MODEL);
    }
    return src;
}

}  // namespace mattecut
