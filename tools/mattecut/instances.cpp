// Foreground-instance source: ISNet's saliency map, thresholded and split into connected
// components, one instance each.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "common/numbers.h"
#include "instances.h"
#include "labels.h"
#include "models/models.h"

namespace tv::mattecut {

namespace {

constexpr int MIN_ISNET_SIZE = 64;
constexpr int MAX_ISNET_SIZE = 2048;
constexpr int ISNET_STEP = 64;                // the graph halves the picture six times
constexpr float ISNET_SCALE = 1.0f / 255.0f;  // value = byte / 255 - 0.5 (models.h)
constexpr float ISNET_OFFSET = -0.5f;

// The saliency map (clamped to 0..1) for a model input; a Stage::model Error, with the engine's
// text, when the model fails.
tv::Result<cv::Mat> run_isnet(const tv::Net& net, const cv::Mat& input) {
    // One run at a time, each over the whole inference pool: two workers overlap one frame's
    // colour cut (one thread) with the next frame's ISNet, but two runs at once would only hold
    // twice the model's working memory (about 0.5 GB at 1024) for no more cores.
    static std::mutex one_at_a_time;
    const std::lock_guard lock(one_at_a_time);
    const tv::Result<cv::Mat> map = run_map(net, input);
    if (!map.ok()) return map.error();
    cv::Mat saliency;
    cv::min(cv::max(*map, 0.0), 1.0, saliency);
    return saliency;
}

}  // namespace

tv::Result<int> isnet_size_setting(const char* env_value) {
    if (env_value == nullptr || *env_value == '\0') return DEFAULT_ISNET_SIZE;
    const std::optional<double> v = tv::parse_number(env_value);
    // The range test comes first: it keeps huge and not-a-number values away from the int cast.
    if (!v || !(*v >= MIN_ISNET_SIZE && *v <= MAX_ISNET_SIZE) || *v != std::floor(*v) ||
        static_cast<int>(*v) % ISNET_STEP != 0) {
        return tv::Error{tv::Stage::setting,
                         "TV_ISNET_SIZE must be a multiple of 64 from 64 to 2048"};
    }
    return static_cast<int>(*v);
}

InputSpec instance_input_spec(const InstanceSource& src) {
    return {{src.size, src.size}, ISNET_SCALE, ISNET_OFFSET};
}

tv::Result<InstanceSource> load_instances(int size) {
    tv::Result<tv::Net> loaded = tv::load_net(tv::ISNET_MODEL);
    if (!loaded.ok()) return loaded.error();
    InstanceSource src{std::move(*loaded), size};
    // A damaged graph may read fine and fail only when run: try it once on a blank picture of the
    // least size it takes. Its height and width are left open (scripts/models/isnet_fp32.py), so
    // every multiple of 64 runs when that one does; a run at the trained size would cost a whole
    // frame's time (0.6 s on 4 cores) for the same answer.
    const std::vector<std::uint8_t> blank(4 * MIN_ISNET_SIZE * MIN_ISNET_SIZE, 0);
    const tv::FrameView frame{blank.data(), MIN_ISNET_SIZE, MIN_ISNET_SIZE, 4 * MIN_ISNET_SIZE,
                              0.0};
    const InputSpec spec{{MIN_ISNET_SIZE, MIN_ISNET_SIZE}, ISNET_SCALE, ISNET_OFFSET};
    const tv::Result<cv::Mat> tried = run_isnet(src.net, model_input(frame, spec));
    if (!tried.ok()) {
        return tv::Error{tv::Stage::model, "cannot run model " + std::string(tv::ISNET_MODEL) +
                                               ": " + tried.error().text};
    }
    return src;
}

Instances split_instances(cv::Mat saliency) {
    Instances inst;
    inst.saliency = std::move(saliency);
    const cv::Mat fg = inst.saliency >= INSTANCE_THRESHOLD;
    cv::Mat raw, stats, centroids;
    const int n = cv::connectedComponentsWithStats(fg, raw, stats, centroids, 8, CV_32S);
    // An object has a solid core: what is left of it after an opening with a disc. Thin posts,
    // wires and specks have none and become background (they would otherwise be the nearest
    // object to many points); a thin part attached to a solid object stays with it.
    const int d =
        std::max(3, static_cast<int>(std::lround(CORE_SHARE * std::min(fg.rows, fg.cols))) | 1);
    cv::Mat core;
    cv::morphologyEx(fg, core, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(d, d)));
    const std::vector<int> core_area = count_under(raw, n, core);
    // Specks become background; the objects left are numbered 1, 2, ... in their first-seen order.
    const double min_area = MIN_INSTANCE_SHARE * inst.saliency.total();
    std::vector<std::int32_t> renumber(static_cast<std::size_t>(std::max(n, 1)), 0);
    for (int l = 1; l < n; ++l) {
        if (stats.at<int>(l, cv::CC_STAT_AREA) < min_area) continue;
        if (core_area[static_cast<std::size_t>(l)] == 0) continue;
        inst.all.push_back(static_cast<int>(inst.all.size()) + 1);
        renumber[static_cast<std::size_t>(l)] = inst.all.back();
    }
    inst.labels = paint_labels(raw, renumber);
    return inst;
}

tv::Result<Instances> find_instances(const InstanceSource& src, const cv::Mat& input) {
    tv::Result<cv::Mat> saliency = run_isnet(src.net, input);
    if (!saliency.ok()) return saliency.error();
    return split_instances(std::move(*saliency));
}

tv::Result<Instances> find_instances(const InstanceSource& src, const tv::FrameView& frame) {
    return find_instances(src, model_input(frame, instance_input_spec(src)));
}

LabelImage label_image(const Instances& inst) {
    return {inst.labels.ptr<std::int32_t>(), inst.labels.cols, inst.labels.rows,
            static_cast<std::ptrdiff_t>(inst.labels.step1())};
}

cv::Mat instances_mask(const Instances& inst, const Labels& chosen) {
    const int n = static_cast<int>(inst.all.size());
    std::vector<std::uint8_t> keep(static_cast<std::size_t>(n) + 1, 0);
    for (int l : chosen) {
        if (l >= 1 && l <= n) keep[static_cast<std::size_t>(l)] = 1;
    }
    cv::Mat mask(inst.saliency.size(), CV_32F, cv::Scalar::all(0));
    for (int r = 0; r < mask.rows; ++r) {
        const float* s = inst.saliency.ptr<float>(r);
        const std::int32_t* l = inst.labels.ptr<std::int32_t>(r);
        float* m = mask.ptr<float>(r);
        for (int k = 0; k < mask.cols; ++k) {
            if (keep[static_cast<std::size_t>(l[k])]) m[k] = s[k];
        }
    }
    return mask;
}

}  // namespace tv::mattecut
