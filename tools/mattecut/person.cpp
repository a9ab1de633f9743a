// Person source: MediaPipe selfie segmentation at an input of the frame's shape, one soft person
// channel out.
#include <cmath>

#include "common/numbers.h"
#include "models/models.h"
#include "sources.h"
#include "upsample.h"

namespace tv::mattecut {

namespace {

constexpr int MIN_PERSON_SIZE = 128;
constexpr int MAX_PERSON_SIZE = 2048;

}  // namespace

tv::Result<int> person_size_setting(const char* env_value) {
    if (env_value == nullptr || *env_value == '\0') return DEFAULT_PERSON_SIZE;
    const std::optional<double> v = tv::parse_number(env_value);
    // The range test comes first: it keeps huge and not-a-number values away from the int cast.
    if (!v || !(*v >= MIN_PERSON_SIZE && *v <= MAX_PERSON_SIZE) || *v != std::floor(*v) ||
        static_cast<int>(*v) % tv::SELFIE_SIZE_STEP != 0) {
        return tv::Error{tv::Stage::setting,
                         "TV_PERSON_SIZE must be a multiple of 32 from 128 to 2048"};
    }
    return static_cast<int>(*v);
}

InputSpec person_input_spec(const PersonSource& src, int w, int h) {
    return {aspect_size(w, h, src.long_side, tv::SELFIE_SIZE_STEP), 1.0f / 255.0f, 0.0f};
}

std::optional<cv::Mat> person_map(const PersonSource& src, const cv::Mat& input) {
    const tv::Result<std::vector<cv::Mat>> run = tv::run_net(src.net, input);
    if (!run.ok() || run->size() != 1) return std::nullopt;
    const cv::Mat& out = run->front();
    // 1 x 1 x H x W, the input's own size.
    if (out.type() != CV_32F || out.dims != 4 || out.size[0] != 1 || out.size[1] != 1 ||
        input.dims != 4 || out.size[2] != input.size[2] || out.size[3] != input.size[3]) {
        return std::nullopt;
    }
    return cv::Mat(out.size[2], out.size[3], CV_32F, const_cast<uchar*>(out.data)).clone();
}

RawMask person_mask(const PersonSource& src, const tv::FrameView& frame, MaskHistory* history) {
    const InputSpec spec = person_input_spec(src, frame.width, frame.height);
    std::optional<cv::Mat> map = person_map(src, model_input(frame, spec));
    if (!map) return std::nullopt;
    const Guide guide = make_guide(frame, map->size());
    if (history != nullptr) smooth_in_time(*history, *map, guide.low);
    cv::Mat out;
    guided_upsample(*map, guide, out);
    return out;
}

tv::Result<PersonSource> load_person(int long_side) {
    tv::Result<tv::Net> loaded = tv::load_net(tv::SELFIE_MODEL);
    if (!loaded.ok()) return loaded.error();
    PersonSource src{std::move(*loaded), long_side};
    // A damaged graph may read fine and fail only when run: try it once on a blank picture of a
    // wide frame's shape.
    const std::vector<std::uint8_t> blank(4 * 64 * 36, 0);
    const tv::FrameView frame{blank.data(), 64, 36, 4 * 64, 0.0};
    const InputSpec spec = person_input_spec(src, frame.width, frame.height);
    if (!person_map(src, model_input(frame, spec))) {
        return tv::Error{tv::Stage::model, "cannot run model " + std::string(tv::SELFIE_MODEL)};
    }
    return src;
}

}  // namespace tv::mattecut
