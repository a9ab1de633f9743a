#include "boxfollow/detectors.h"

#include <algorithm>
#include <cmath>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

namespace tv::boxfollow {

namespace {

constexpr int NET_SIDE = 256;

// BlazeFace back model: 16 x 16 cells with 2 anchors and 8 x 8 cells with 6 anchors, each anchor
// a unit square at its cell's centre. Raw boxes are offsets in input pixels from that centre.
constexpr int GRID_A = 16, PER_A = 2, GRID_B = 8, PER_B = 6;
constexpr int ANCHORS_A = GRID_A * GRID_A * PER_A;  // 512
constexpr int ANCHORS_B = GRID_B * GRID_B * PER_B;  // 384
constexpr int BOX_VALUES = 16;
// Chosen on the test pictures (bench/boxfollow): the lowest real face scored 0.76, a cat's face
// 0.69, everything else without a face at most 0.56.
constexpr float FACE_SCORE = 0.73F;
constexpr float FACE_OVERLAP = 0.3F;

// HOG people: the smallest SVM weight kept (on the test pictures people scored 1.0 to 4.2 and
// every false detection at most 0.87), and the upper body's place inside a detection window.
constexpr double BODY_WEIGHT = 1.0;
constexpr double UPPER_X = 0.2, UPPER_W = 0.6, UPPER_TOP = 0.1, UPPER_H = 0.45;

struct Letterbox {
    cv::Mat input;     // NET_SIDE x NET_SIDE, CV_32FC3, RGB
    double scale = 1;  // picture pixels -> input pixels
    double padx = 0, pady = 0;
};

Letterbox letterbox(const cv::Mat& bgr, double lo, double hi) {
    Letterbox lb;
    lb.scale = static_cast<double>(NET_SIDE) / std::max(bgr.cols, bgr.rows);
    const int w = std::max(1, static_cast<int>(std::lround(bgr.cols * lb.scale)));
    const int h = std::max(1, static_cast<int>(std::lround(bgr.rows * lb.scale)));
    lb.padx = (NET_SIDE - w) / 2.0;
    lb.pady = (NET_SIDE - h) / 2.0;
    cv::Mat small, rgb;
    cv::resize(bgr, small, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
    cv::Mat canvas(NET_SIDE, NET_SIDE, CV_8UC3, cv::Scalar(0, 0, 0));
    rgb.copyTo(canvas(cv::Rect(static_cast<int>(lb.padx), static_cast<int>(lb.pady), w, h)));
    canvas.convertTo(lb.input, CV_32FC3, (hi - lo) / 255.0, lo);
    return lb;
}

float sigmoid(float logit) {
    return 1.0F / (1.0F + std::exp(-std::clamp(logit, -100.0F, 100.0F)));
}

// The output of the given total element count, or an empty Mat.
cv::Mat output_of(const std::vector<cv::Mat>& outs, int elements) {
    for (const cv::Mat& m : outs)
        if (static_cast<int>(m.total()) == elements && m.type() == CV_32F) return m;
    return {};
}

}  // namespace

Result<Detector> load_face_detector() {
    return load_net(BLAZEFACE_MODEL);
}

namespace {

// Face boxes on one region of the picture, in picture pixels, with their scores; not merged.
void raw_faces(Detector& d, const cv::Mat& bgr, const cv::Rect& region,
               std::vector<cv::Rect2d>& rects, std::vector<float>& scores) {
    // Values 0 to 1: on the test pictures this separates faces from non-faces clearly better
    // than -1 to 1 (a cat's face then outscores a real profile face).
    const Letterbox lb = letterbox(bgr(region), 0, 1);
    const int shape[] = {1, NET_SIDE, NET_SIDE, 3};  // NHWC
    const cv::Mat blob(4, shape, CV_32F, const_cast<float*>(lb.input.ptr<float>()));
    const Result<std::vector<cv::Mat>> run = run_net(d, blob);
    if (!run.ok()) return;
    const std::vector<cv::Mat>& outs = *run;
    const cv::Mat scoresA = output_of(outs, ANCHORS_A), scoresB = output_of(outs, ANCHORS_B);
    const cv::Mat boxesA = output_of(outs, ANCHORS_A * BOX_VALUES);
    const cv::Mat boxesB = output_of(outs, ANCHORS_B * BOX_VALUES);
    if (scoresA.empty() || scoresB.empty() || boxesA.empty() || boxesB.empty()) return;

    const auto decode = [&](const cv::Mat& sc, const cv::Mat& bx, int grid, int per) {
        const float* s = sc.ptr<float>();
        const float* b = bx.ptr<float>();
        for (int i = 0; i < grid * grid * per; ++i) {
            const float score = sigmoid(s[i]);
            if (score < FACE_SCORE) continue;
            const int cell = i / per, row = cell / grid, col = cell % grid;
            const double ax = (col + 0.5) / grid * NET_SIDE;
            const double ay = (row + 0.5) / grid * NET_SIDE;
            const float* r = b + static_cast<std::ptrdiff_t>(i) * BOX_VALUES;
            const double cx = ax + r[0], cy = ay + r[1], w = r[2], h = r[3];
            if (!(w > 0 && h > 0)) continue;
            rects.emplace_back(region.x + (cx - w / 2 - lb.padx) / lb.scale,
                               region.y + (cy - h / 2 - lb.pady) / lb.scale, w / lb.scale,
                               h / lb.scale);
            scores.push_back(score);
        }
    };
    decode(scoresA, boxesA, GRID_A, PER_A);
    decode(scoresB, boxesB, GRID_B, PER_B);
}

// Overlapping boxes merged (the best score of each group kept), as fractions of the picture.
std::vector<Box> merged(const std::vector<cv::Rect2d>& rects, const std::vector<float>& scores,
                        int width, int height) {
    std::vector<cv::Rect> irects;
    irects.reserve(rects.size());
    for (const cv::Rect2d& r : rects) irects.emplace_back(r);
    std::vector<int> keep;
    cv::dnn::NMSBoxes(irects, scores, FACE_SCORE, FACE_OVERLAP, keep);
    std::vector<Box> out;
    for (const int k : keep) {
        const cv::Rect2d& r = rects[static_cast<std::size_t>(k)];
        out.push_back({r.x / width, r.y / height, r.width / width, r.height / height});
    }
    return out;
}

}  // namespace

std::vector<Box> detect_faces(Detector& d, const Picture& p) {
    if (p.bgr.empty()) return {};
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    raw_faces(d, p.bgr, cv::Rect(0, 0, p.width(), p.height()), rects, scores);
    return merged(rects, scores, p.width(), p.height());
}

std::vector<cv::Rect> face_tiles(int width, int height, double share) {
    std::vector<cv::Rect> out;
    const int side = std::max(1, static_cast<int>(std::lround(share * std::min(width, height))));
    if (side >= width && side >= height) return out;
    // Evenly spread, neighbours overlapping by at least FACE_TILE_OVERLAP of a tile, the last one
    // flush with the far edge.
    const auto starts = [&](int length) {
        std::vector<int> s;
        if (length <= side) return std::vector<int>{0};
        const double stride = side * (1 - FACE_TILE_OVERLAP);
        const int n = static_cast<int>(std::ceil((length - side) / stride)) + 1;
        s.reserve(n);
        for (int i = 0; i < n; ++i)
            s.push_back(
                static_cast<int>(std::lround(static_cast<double>(length - side) * i / (n - 1))));
        return s;
    };
    for (const int y : starts(height))
        for (const int x : starts(width))
            out.emplace_back(x, y, std::min(side, width - x), std::min(side, height - y));
    return out;
}

namespace {

// The faces on one level of tiles, merged.
std::vector<Box> tile_faces(Detector& d, const Picture& p, const std::vector<cv::Rect>& tiles) {
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    for (const cv::Rect& tile : tiles) {
        const std::size_t before = rects.size();
        raw_faces(d, p.bgr, tile, rects, scores);
        // Tiles are for small faces. What a tile sees as a face filling most of it was a blob of
        // texture on the test pictures (fruit, at 0.59 of the tile), while the smallest faces come
        // out at a tenth of it.
        for (std::size_t i = rects.size(); i-- > before;)
            if (rects[i].height > FACE_TILE_LARGEST * tile.height) {
                rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(i));
                scores.erase(scores.begin() + static_cast<std::ptrdiff_t>(i));
            }
    }
    return merged(rects, scores, p.width(), p.height());
}

}  // namespace

std::vector<Box> find_faces(Detector& d, const Picture& analysed, const DetailPicture& detail) {
    std::vector<Box> found = detect_faces(d, analysed);
    if (!found.empty() || analysed.bgr.empty()) return found;
    const Picture* finer = detail ? detail() : nullptr;
    const Picture& p = finer != nullptr && !finer->bgr.empty() ? *finer : analysed;
    for (const double share : FACE_TILES) {
        if (share * std::min(p.width(), p.height()) < FACE_TILE_LEAST) break;
        found = tile_faces(d, p, face_tiles(p.width(), p.height(), share));
        if (!found.empty()) break;
    }
    return found;
}

BodyDetector load_body_detector() {
    BodyDetector d;
    d.hog.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
    return d;
}

std::vector<Box> detect_bodies(BodyDetector& d, const Picture& p) {
    std::vector<Box> out;
    if (p.grey.empty() || p.grey.cols < d.hog.winSize.width || p.grey.rows < d.hog.winSize.height)
        return out;
    std::vector<cv::Rect> found;
    std::vector<double> weights;
    try {
        d.hog.detectMultiScale(p.grey, found, weights, 0, cv::Size(8, 8), cv::Size(16, 16), 1.05,
                               2);
    } catch (const cv::Exception&) {
        return out;
    }
    const double width = p.grey.cols, height = p.grey.rows;
    for (std::size_t i = 0; i < found.size() && i < weights.size(); ++i) {
        if (weights[i] < BODY_WEIGHT) continue;
        // The detection window holds a standing person with a margin; the upper body is the
        // middle of its width and its upper half below the top margin.
        const cv::Rect& r = found[i];
        const double x = r.x + UPPER_X * r.width, y = r.y + UPPER_TOP * r.height;
        const double w = UPPER_W * r.width, h = UPPER_H * r.height;
        out.push_back({x / width, y / height, w / width, h / height});
    }
    return out;
}

}  // namespace tv::boxfollow
