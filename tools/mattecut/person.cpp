// Person source: MediaPipe selfie segmentation at an input of the frame's shape, one soft person
// channel out.
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "common/numbers.h"
#include "labels.h"
#include "models/models.h"
#include "person.h"
#include "upsample.h"

namespace tv::mattecut {

namespace {

constexpr int MIN_PERSON_SIZE = 128;
constexpr int MAX_PERSON_SIZE = 2048;

}  // namespace

std::vector<PersonCrop> refine_small_people(const PersonSource& src, const tv::FrameView& frame,
                                            cv::Mat& map) {
    std::vector<PersonCrop> out;
    const int w = frame.width, h = frame.height;
    const cv::Mat fg = map >= 0.5f;
    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(fg, labels, stats, centroids, 8, CV_32S);
    struct Found {
        int label;
        int area;
        cv::Rect box;
    };
    // Large components first: a small one near a large one is a part of that person (a hand, a
    // bag, a gap at the waist), left as it is.
    std::vector<std::uint8_t> kind(static_cast<std::size_t>(std::max(n, 1)),
                                   0);  // 1 large, 2 small
    for (int l = 1; l < n; ++l) {
        kind[static_cast<std::size_t>(l)] =
            stats.at<int>(l, cv::CC_STAT_HEIGHT) >= SMALL_PERSON_SHARE * map.rows ? 1 : 2;
    }
    const auto of_kind = [&](std::uint8_t k) {
        std::vector<std::uint8_t> table(kind.size());
        for (std::size_t l = 0; l < kind.size(); ++l) table[l] = kind[l] == k ? 255 : 0;
        return paint_labels(labels, table);
    };
    const cv::Mat large = of_kind(1);
    const int reach = std::max(3, static_cast<int>(std::lround(NEAR_LARGE_SHARE * map.rows)) | 1);
    cv::Mat near_large;
    cv::dilate(large, near_large, cv::getStructuringElement(cv::MORPH_ELLIPSE, {reach, reach}));
    const std::vector<int> near_cells = count_under(labels, n, near_large);
    std::vector<Found> small;
    for (int l = 1; l < n; ++l) {
        if (kind[static_cast<std::size_t>(l)] != 2) continue;
        if (near_cells[static_cast<std::size_t>(l)] > 0) {
            kind[static_cast<std::size_t>(l)] = 0;
            continue;
        }
        const cv::Rect box(stats.at<int>(l, cv::CC_STAT_LEFT), stats.at<int>(l, cv::CC_STAT_TOP),
                           stats.at<int>(l, cv::CC_STAT_WIDTH),
                           stats.at<int>(l, cv::CC_STAT_HEIGHT));
        const int area = stats.at<int>(l, cv::CC_STAT_AREA);
        if (box.height >= MIN_PERSON_CELLS && area >= MIN_PERSON_AREA)
            small.push_back({l, area, box});
    }
    const cv::Mat small_cells = of_kind(2);
    if (cv::countNonZero(small_cells) == 0) return out;
    // Every small component leaves the whole-frame map with its soft rim (not the rim of a large
    // one beside it): it comes back only where a crop confirms a person.
    const cv::Mat rim = cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5});
    cv::Mat small_rim, large_rim;
    cv::dilate(small_cells, small_rim, rim);
    cv::dilate(fg & ~small_cells, large_rim, rim);
    map.setTo(0, small_rim & ~large_rim);

    std::sort(small.begin(), small.end(),
              [](const Found& a, const Found& b) { return a.area > b.area; });
    if (small.size() > MAX_PERSON_CROPS) small.resize(MAX_PERSON_CROPS);
    const double sx = static_cast<double>(w) / map.cols, sy = static_cast<double>(h) / map.rows;
    for (const Found& f : small) {
        double side = PERSON_CROP_SCALE * std::max(f.box.width * sx, f.box.height * sy);
        side = std::min<double>(std::max(side, MIN_PERSON_CROP), std::min(w, h));
        const double cx = std::clamp((f.box.x + f.box.width / 2.0) * sx, side / 2, w - side / 2);
        const double cy = std::clamp((f.box.y + f.box.height / 2.0) * sy, side / 2, h - side / 2);
        const int s = static_cast<int>(std::lround(side));
        const cv::Rect area = cv::Rect(static_cast<int>(std::lround(cx - side / 2)),
                                       static_cast<int>(std::lround(cy - side / 2)), s, s) &
                              cv::Rect(0, 0, w, h);
        if (area.empty()) continue;
        const InputSpec spec{{PERSON_CROP_INPUT, PERSON_CROP_INPUT}, 1.0f / 255.0f, 0.0f};
        tv::Result<cv::Mat> crop = person_map(src, model_input(frame, area, spec));
        if (!crop.ok()) continue;
        const double seen = cv::countNonZero(*crop >= 0.5f);
        const double sure = cv::countNonZero(*crop >= PERSON_SURE);
        if (seen == 0 || sure < PERSON_CONFIRM * seen) continue;
        out.push_back({std::move(*crop), area});
    }
    return out;
}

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

tv::Result<cv::Mat> person_map(const PersonSource& src, const cv::Mat& input) {
    return run_map(src.net, input);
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
    const tv::Result<cv::Mat> tried = person_map(src, model_input(frame, spec));
    if (!tried.ok()) {
        return tv::Error{tv::Stage::model, "cannot run model " + std::string(tv::SELFIE_MODEL) +
                                               ": " + tried.error().text};
    }
    return src;
}

}  // namespace tv::mattecut
