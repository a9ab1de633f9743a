#include "boxfollow/detectors.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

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
// On tiles every face found is looked at again (confirm_face), so a lower score may propose one;
// one per level of FACE_TILES. Measured on the bench's 1080p frames: on the large tiles 0.5 (24 px
// faces 9 of 10 at 0.5 and at 0.6, after H.264 6 and 4). On the small tiles, which see the faces
// of 16 to 24 px, 0.45: a 24 px face after H.264 scored 0.48 there and another 0.46, and faces of
// 16 px went from 4 to 8 of 10; at 0.4 a patch of texture beside a 16 px face came through (after
// H.264 too: score 0.41, second look 0.60, face flag 0.44). Boxes just below are looked at again
// (recentred_tiles).
constexpr std::array<float, FACE_TILES.size()> TILE_SCORES = {0.5F, 0.45F};
constexpr float FACE_OVERLAP = 0.3F;
// The second look: the mean over the crop sizes of its best score for a face of about the size
// found (CONFIRM_SMALLEST to CONFIRM_LARGEST times it). Alone it must reach CONFIRM_SURE; from
// CONFIRM_MEAN it needs one more cue: BlazeFace's own score of at least FOUND_SURE, or a face flag
// (the face mesh network on a crop around the face) of at least FLAG_SOME; from CONFIRM_LEAST it
// needs a face flag of at least FLAG_SURE. CONFIRM_SURE was 0.55, which took a printed letter o for
// a face (mean 0.62, score 0.50, flag 0.15); a 16 px face has 0.76 (score 0.47, flag 0.04, the flag
// being unsure on faces that small). Between them, 0.65 to 0.75 gave the same faces on the bench
// (10 faces and 40 LFW faces at 24 px, sharp and after H.264) and no texture on the 41 pictures
// without a face it was chosen on. Measured on the bench's faces of 16 to 32 px (sharp and after
// H.264) against texture on the 13 pictures without a face and 23 more scaled to 1080p (sharp and
// after H.264; tile scores from 0.4, both tile levels): texture reached a mean of 0.52 (a circuit
// board, first score 0.52, flag 0.01) and a flag of 0.99 (mean 0.33), never both; after H.264 a 24
// px face had a mean of 0.42 and a flag of 0.99, and every real face between 0.45 and 0.55 had a
// first score above 0.65 or a flag above 0.5. The mean alone at 0.45 let four patches of texture
// through on those pictures. Any of FLAG_SOME 0.2 to 0.5, FOUND_SURE 0.55 to 0.65 and FLAG_SURE 0.8
// to 0.9 gave the same faces and no texture. On 18 further pictures, looked at only after this
// choice, one false face remained (the letter o above), where the mean alone at 0.45 found two.
// Print fools the cues below a sure mean: white letters of a road sign, 45 to 55 px tall on a 1080p
// frame, had a mean of 0.40 to 0.46 with a face flag of 0.94 or a first score of 0.67, as a 24 px
// face after H.264 has. Print is two flat tones, a face shaded skin: the share of the box's
// grey-level variance between the two tones Otsu's threshold splits it into was 0.87 to 0.89 on
// those letters (sharp and after H.264) and at most 0.79 on the 107 faces these cues took (10
// faces of 16 to 192 px and 100 LFW faces at 24 px, sharp and after H.264), 0.82 on those a sure
// mean took. From PRINT_SPLIT a box without a sure mean is print.
constexpr float CONFIRM_SURE = 0.7F;
constexpr double PRINT_SPLIT = 0.83;
constexpr float CONFIRM_MEAN = 0.45F;
constexpr float CONFIRM_LEAST = 0.35F;
constexpr float FOUND_SURE = 0.6F;
constexpr float FLAG_SOME = 0.3F;
constexpr float FLAG_SURE = 0.9F;
// The face flag's crops, times the face found: the network was trained on a face's box enlarged
// 1.5 times, and BlazeFace's boxes on small faces are often smaller than the face (14 px for a
// face 24 px tall), which the wider crop still holds whole. The larger flag of the two counts.
constexpr std::array<double, 2> FLAG_CONTEXTS = {1.5, 2};
constexpr double CONFIRM_SMALLEST = 0.5, CONFIRM_LARGEST = 2;

// NanoDet people: the lowest person probability kept, and how much two boxes may overlap (IoU)
// before the weaker is taken for a second box of the same person. On the street video every
// pedestrian scored above 0.45 and a traffic cone 0.4 to 0.45, and no picture without people gave
// anything above 0.45 (a face hidden under a grey block cost one person at 0.5). Neighbouring
// pedestrians there overlap by an IoU of at most 0.08.
constexpr float PERSON_SCORE = 0.45F;
constexpr float PERSON_OVERLAP = 0.5F;

struct Letterbox {
    cv::Mat input;     // side x side, CV_32FC3, RGB
    double scale = 1;  // picture pixels -> input pixels
    double padx = 0, pady = 0;
};

// The picture scaled to `fill` of the side (its longer side) and centred on black.
Letterbox letterbox(const cv::Mat& bgr, int side, double lo, double hi, double fill = 1) {
    Letterbox lb;
    lb.scale = fill * side / std::max(bgr.cols, bgr.rows);
    const int w = std::max(1, static_cast<int>(std::lround(bgr.cols * lb.scale)));
    const int h = std::max(1, static_cast<int>(std::lround(bgr.rows * lb.scale)));
    lb.padx = (side - w) / 2.0;
    lb.pady = (side - h) / 2.0;
    cv::Mat small, rgb;
    // Tiles are enlarged, where area averaging would repeat pixels in blocks: a 24 px face on a
    // 194 px tile scored 0.64 interpolated and below 0.6 in blocks.
    cv::resize(bgr, small, cv::Size(w, h), 0, 0, lb.scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
    cv::Mat canvas(side, side, CV_8UC3, cv::Scalar(0, 0, 0));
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
    Result<Net> find = load_net(BLAZEFACE_MODEL);
    if (!find.ok()) return find.error();
    Result<Net> confirm = load_net(FACE_FULL_MODEL);
    if (!confirm.ok()) return confirm.error();
    Result<Net> presence = load_net(FACE_MESH_MODEL);
    if (!presence.ok()) return presence.error();
    return Detector{*find, *confirm, *presence};
}

namespace {

// The engine's text of a failed run, naming the model.
Error run_failed(std::string_view model, const Error& e) {
    return Error{Stage::model, "cannot run model " + std::string(model) + ": " + e.text};
}

// The raw detections of one tile.
struct TileFound {
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    Status status = ok_status();
};

// Runs `look` on every tile, as many tiles at a time as the process has cores, each tile's
// detections kept in its own place so that merging sees them in tile order, as one run after
// another gave them. A small network gains little from the engine's shared pool within one run
// (NanoDet at 416 px on 2 cores: its layers are too small to split well), so the tiles themselves
// are spread over the cores. When no further thread can be started, fewer do the work.
template <typename Look>
std::vector<TileFound> on_tiles(const std::vector<cv::Rect>& tiles, Look look) {
    std::vector<TileFound> out(tiles.size());
    std::atomic<std::size_t> NEXT{0};
    const auto work = [&] {
        for (std::size_t i = NEXT++; i < tiles.size(); i = NEXT++)
            out[i].status = look(tiles[i], out[i].rects, out[i].scores);
    };
    const std::size_t workers = std::min<std::size_t>(usable_cores(), tiles.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 1; k < workers; ++k) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& t : threads) t.join();
    return out;
}

// Face boxes on one region of the picture, in picture pixels, with their scores; not merged.
Status raw_faces(Detector& d, const cv::Mat& bgr, const cv::Rect& region, float least,
                 std::vector<cv::Rect2d>& rects, std::vector<float>& scores) {
    // Values 0 to 1: on the test pictures this separates faces from non-faces clearly better
    // than -1 to 1 (a cat's face then outscores a real profile face).
    const Letterbox lb = letterbox(bgr(region), NET_SIDE, 0, 1);
    const int shape[] = {1, NET_SIDE, NET_SIDE, 3};  // NHWC
    const cv::Mat blob(4, shape, CV_32F, const_cast<float*>(lb.input.ptr<float>()));
    const Result<std::vector<cv::Mat>> run = run_net(d.find, blob);
    if (!run.ok()) return run_failed(BLAZEFACE_MODEL, run.error());
    const std::vector<cv::Mat>& outs = *run;
    const cv::Mat scoresA = output_of(outs, ANCHORS_A), scoresB = output_of(outs, ANCHORS_B);
    const cv::Mat boxesA = output_of(outs, ANCHORS_A * BOX_VALUES);
    const cv::Mat boxesB = output_of(outs, ANCHORS_B * BOX_VALUES);
    if (scoresA.empty() || scoresB.empty() || boxesA.empty() || boxesB.empty())
        return Error{Stage::model, std::string(BLAZEFACE_MODEL) + " gave outputs of other sizes"};

    const auto decode = [&](const cv::Mat& sc, const cv::Mat& bx, int grid, int per) {
        const float* s = sc.ptr<float>();
        const float* b = bx.ptr<float>();
        for (int i = 0; i < grid * grid * per; ++i) {
            const float score = sigmoid(s[i]);
            if (score < least) continue;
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
    return ok_status();
}

// Overlapping boxes merged (the best score of each group kept), as fractions of the picture.
std::vector<Box> merged(const std::vector<cv::Rect2d>& rects, const std::vector<float>& scores,
                        int width, int height, float least = FACE_SCORE,
                        float overlap = FACE_OVERLAP) {
    std::vector<cv::Rect> irects;
    irects.reserve(rects.size());
    for (const cv::Rect2d& r : rects) irects.emplace_back(r);
    std::vector<int> keep;
    cv::dnn::NMSBoxes(irects, scores, least, overlap, keep);
    std::vector<Box> out;
    for (const int k : keep) {
        const cv::Rect2d& r = rects[static_cast<std::size_t>(k)];
        out.push_back({r.x / width, r.y / height, r.width / width, r.height / height});
    }
    return out;
}

}  // namespace

Result<std::vector<Box>> detect_faces(Detector& d, const Picture& p) {
    if (p.bgr.empty()) return std::vector<Box>{};
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    const Status run =
        raw_faces(d, p.bgr, cv::Rect(0, 0, p.width(), p.height()), FACE_SCORE, rects, scores);
    if (!run.ok()) return run.error();
    return merged(rects, scores, p.width(), p.height());
}

std::vector<cv::Rect> picture_tiles(int width, int height, double share, double overlap) {
    std::vector<cv::Rect> out;
    const int side = std::max(1, static_cast<int>(std::lround(share * std::min(width, height))));
    if (side >= width && side >= height) return out;
    // Evenly spread, neighbours overlapping by at least `overlap` of a tile, the last one flush
    // with the far edge.
    const auto starts = [&](int length) {
        std::vector<int> s;
        if (length <= side) return std::vector<int>{0};
        const double stride = side * (1 - overlap);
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

// A square crop of `context` times the face's larger side around its centre (black beyond the
// picture's edges), scaled to side x side; empty when there is nothing to look at. `want`
// receives the crop's rectangle in picture pixels.
cv::Mat crop_around(const cv::Mat& bgr, const cv::Rect2d& face, double context, int side,
                    cv::Rect& want) {
    const double size = context * std::max(face.width, face.height);
    // A box far larger than the picture (never a tile's face) would only cost memory.
    if (bgr.empty() || !(size >= 1) || !(size <= 4.0 * std::max(bgr.cols, bgr.rows))) return {};
    want = cv::Rect(static_cast<int>(std::lround(face.x + face.width / 2 - size / 2)),
                    static_cast<int>(std::lround(face.y + face.height / 2 - size / 2)),
                    static_cast<int>(std::lround(size)), static_cast<int>(std::lround(size)));
    const cv::Rect inside = want & cv::Rect(0, 0, bgr.cols, bgr.rows);
    if (inside.empty()) return {};
    cv::Mat crop(want.size(), CV_8UC3, cv::Scalar(0, 0, 0));
    bgr(inside).copyTo(crop(inside - want.tl()));
    cv::Mat sized;
    cv::resize(crop, sized, cv::Size(side, side), 0, 0,
               crop.cols > side ? cv::INTER_AREA : cv::INTER_LINEAR);
    return sized;
}

// A square 8-bit BGR picture as a 1 x 3 x side x side float blob (NCHW) in RGB order, value =
// byte * scale + offset.
cv::Mat planar_blob(const cv::Mat& bgr, double scale, double offset) {
    cv::Mat rgb, values;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(values, CV_32FC3, scale, offset);
    const int side = rgb.rows;
    const int shape[] = {1, 3, side, side};
    cv::Mat blob(4, shape, CV_32F);
    const std::size_t plane = static_cast<std::size_t>(side) * side;
    std::vector<cv::Mat> planes;
    planes.reserve(3);
    for (std::size_t c = 0; c < 3; ++c)
        planes.emplace_back(side, side, CV_32F, blob.ptr<float>() + c * plane);
    cv::split(values, planes);
    return blob;
}

// The full-range network's best score for a face at `face`, of about its size, on a crop of
// `context` times its size; 0 when it sees none there.
Result<float> seen_again(Detector& d, const cv::Mat& bgr, const cv::Rect2d& face, double context) {
    cv::Rect want;
    const cv::Mat sized = crop_around(bgr, face, context, FACE_FULL_SIZE, want);
    if (sized.empty()) return 0.0F;
    const double side = context * std::max(face.width, face.height);
    const cv::Mat blob = planar_blob(sized, 2.0 / 255.0, -1.0);  // trained on -1..1

    const Result<std::vector<cv::Mat>> run = run_net(d.confirm, blob);
    if (!run.ok()) return run_failed(FACE_FULL_MODEL, run.error());
    constexpr int CELLS = FACE_FULL_SIZE / FACE_FULL_CELL;
    const cv::Mat scores = output_of(*run, CELLS * CELLS);
    const cv::Mat boxes = output_of(*run, CELLS * CELLS * BOX_VALUES);
    if (scores.empty() || boxes.empty())
        return Error{Stage::model, std::string(FACE_FULL_MODEL) + " gave outputs of other sizes"};
    const double scale = side / FACE_FULL_SIZE;  // crop pixels per input pixel
    const float* sc = scores.ptr<float>();
    const float* bx = boxes.ptr<float>();
    float best = 0;
    for (int i = 0; i < CELLS * CELLS; ++i) {
        const float score = sigmoid(sc[i]);
        if (score <= best) continue;
        // Planar outputs: value k of cell i at k * cells + i.
        const int row = i / CELLS, col = i % CELLS;
        const double cx = (col + 0.5) * FACE_FULL_CELL + bx[i];
        const double cy = (row + 0.5) * FACE_FULL_CELL + bx[CELLS * CELLS + i];
        const double h = bx[static_cast<std::ptrdiff_t>(3) * CELLS * CELLS + i] * scale;
        const cv::Point2d centre(want.x + cx * scale, want.y + cy * scale);
        if (face.contains(centre) && h >= CONFIRM_SMALLEST * face.height &&
            h <= CONFIRM_LARGEST * face.height)
            best = score;
    }
    return best;
}

// The face mesh network's face flag for the face at `face`: the larger over FLAG_CONTEXTS.
Result<float> face_flag(Detector& d, const cv::Mat& bgr, const cv::Rect2d& face) {
    float best = 0;
    if (d.presence.empty()) return best;
    for (const double context : FLAG_CONTEXTS) {
        cv::Rect want;
        const cv::Mat sized = crop_around(bgr, face, context, FACE_MESH_SIZE, want);
        if (sized.empty()) continue;
        const cv::Mat blob = planar_blob(sized, 1.0 / 255.0, 0.0);  // trained on 0..1
        const Result<std::vector<cv::Mat>> run = run_net(d.presence, blob);
        if (!run.ok()) return run_failed(FACE_MESH_MODEL, run.error());
        const cv::Mat flag = output_of(*run, 1);
        if (flag.empty())
            return Error{Stage::model,
                         std::string(FACE_MESH_MODEL) + " gave outputs of other sizes"};
        best = std::max(best, flag.ptr<float>()[0]);
    }
    return best;
}

// The share of the grey-level variance inside `face` (pixels of bgr) that lies between the two
// tones Otsu's threshold splits it into: 1 for two flat tones, less for shading; 0 for a flat box.
double tone_split(const cv::Mat& bgr, const cv::Rect2d& face) {
    const cv::Rect inside = cv::Rect(face) & cv::Rect(0, 0, bgr.cols, bgr.rows);
    if (inside.area() < 2) return 0;
    cv::Mat grey;
    cv::cvtColor(bgr(inside), grey, cv::COLOR_BGR2GRAY);
    std::array<double, 256> count{};
    for (int y = 0; y < grey.rows; ++y) {
        const std::uint8_t* row = grey.ptr<std::uint8_t>(y);
        for (int x = 0; x < grey.cols; ++x) ++count[row[x]];
    }
    const double n = static_cast<double>(grey.total());
    double sum = 0, squares = 0;
    for (std::size_t v = 0; v < count.size(); ++v) {
        sum += static_cast<double>(v) * count[v];
        squares += static_cast<double>(v * v) * count[v];
    }
    const double variance = squares / n - (sum / n) * (sum / n);
    if (!(variance > 0)) return 0;
    double below = 0, below_sum = 0, between = 0;
    for (std::size_t v = 0; v + 1 < count.size(); ++v) {
        below += count[v];
        below_sum += static_cast<double>(v) * count[v];
        const double above = n - below;
        if (below == 0 || above == 0) continue;
        const double gap = (sum - below_sum) / above - below_sum / below;
        between = std::max(between, below * above / (n * n) * gap * gap);
    }
    return between / variance;
}

// confirm_face; for a box of the re-centred look (`recentred`), whose score is no cue, only a sure
// face flag counts.
Result<bool> confirm(Detector& d, const cv::Mat& bgr, const cv::Rect2d& face, float found_score,
                     bool recentred) {
    float sum = 0;
    for (const double context : FACE_CONFIRM_CONTEXTS) {
        const Result<float> seen = seen_again(d, bgr, face, context);
        if (!seen.ok()) return seen.error();
        sum += *seen;
    }
    const float mean = sum / static_cast<float>(FACE_CONFIRM_CONTEXTS.size());
    if (mean < CONFIRM_LEAST) return false;
    if (!recentred && mean >= CONFIRM_SURE) return true;
    if (tone_split(bgr, face) >= PRINT_SPLIT) return false;
    if (!recentred && mean >= CONFIRM_MEAN && found_score >= FOUND_SURE) return true;
    // Only the faces without a sure mean or score pay for the face flag.
    const Result<float> flag = face_flag(d, bgr, face);
    if (!flag.ok()) return flag.error();
    return *flag >= (mean >= CONFIRM_MEAN && !recentred ? FLAG_SOME : FLAG_SURE);
}

}  // namespace

Result<bool> confirm_face(Detector& d, const cv::Mat& bgr, const cv::Rect2d& face,
                          float found_score) {
    return confirm(d, bgr, face, found_score, false);
}

namespace {

double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
    const double common = (a & b).area();
    return common > 0 ? common / (a.area() + b.area() - common) : 0;
}

// Non-maximum suppression that keeps only confirmed faces: the best candidate of a group of
// overlapping ones is confirmed; when it is not, the next best gets its own look, at most
// CONFIRM_TRIES per group. Neighbouring tiles see one face slightly differently, and the best
// scoring of them is not always the one the second network agrees with: a 24 px face scored 0.62
// and 0.60 on two tiles and was confirmed only on the second.
constexpr int CONFIRM_TRIES = 2;

// `again` marks the boxes of the re-centred look (see recentred_tiles): they are looked at after
// the grid's, so that they never take a grid box's tries, and need a sure face flag.
Result<std::vector<Box>> confirmed(Detector& d, const Picture& p,
                                   const std::vector<cv::Rect2d>& rects,
                                   const std::vector<float>& scores,
                                   const std::vector<bool>& again) {
    std::vector<std::size_t> order(rects.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return again[a] != again[b] ? again[b] : scores[a] > scores[b];
    });
    std::vector<cv::Rect2d> faces, refused;
    for (const std::size_t i : order) {
        const cv::Rect2d& r = rects[i];
        const auto overlaps = [&](const cv::Rect2d& o) { return iou(r, o) > FACE_OVERLAP; };
        if (std::any_of(faces.begin(), faces.end(), overlaps) ||
            std::count_if(refused.begin(), refused.end(), overlaps) >= CONFIRM_TRIES)
            continue;
        const Result<bool> seen = confirm(d, p.bgr, r, scores[i], again[i]);
        if (!seen.ok()) return seen.error();
        (*seen ? faces : refused).push_back(r);
    }
    std::vector<Box> out;
    out.reserve(faces.size());
    const double w = p.width(), h = p.height();
    for (const cv::Rect2d& r : faces) out.push_back({r.x / w, r.y / h, r.width / w, r.height / h});
    return out;
}

// BlazeFace's score for a small face depends on where the face falls among its anchors: a grey
// 24 px face after H.264 scored 0.40 on the small tiles (below their score) and 0.50 on a tile
// that put its centre on an anchor, 0.42 on the next anchor and 0.37 half way between. So on the
// small tiles the weak boxes (from RECENTRE_LEAST up to the level's score), overlapping ones
// merged, the best RECENTRE_MOST of them, are looked at again on tiles of the same size that put
// their centre on each of two diagonal neighbours among the anchors of the finer grid (input
// pixels RECENTRE_ANCHORS). Such a look raises texture's score as it does a face's (a printed
// letter o went past 0.55, texture beside a 16 px face with a face flag of 0.44 past 0.45), so
// its boxes do not count BlazeFace's score as a cue and need a sure face flag (FLAG_SURE).
// RECENTRE_MOST 4 found the same faces as 8 on the bench (10 faces of 16 to 48 px and 100 LFW
// faces at 24 px, sharp and after H.264) and costs at most 8 tiles, not 16, beside the grid's 102.
constexpr float RECENTRE_LEAST = 0.3F;
constexpr int RECENTRE_MOST = 4;
constexpr std::array<double, 2> RECENTRE_ANCHORS = {120, 136};

std::vector<cv::Rect> recentred_tiles(const std::vector<cv::Rect2d>& weak,
                                      const std::vector<float>& weak_scores, int side, int width,
                                      int height) {
    std::vector<cv::Rect> irects(weak.begin(), weak.end());
    std::vector<int> best;
    cv::dnn::NMSBoxes(irects, weak_scores, RECENTRE_LEAST, FACE_OVERLAP, best, 1.0F, RECENTRE_MOST);
    const double per_input = static_cast<double>(side) / NET_SIDE;
    std::vector<cv::Rect> out;
    for (const int k : best) {
        const cv::Rect2d& r = weak[static_cast<std::size_t>(k)];
        for (const double anchor : RECENTRE_ANCHORS) {
            const int x = static_cast<int>(std::lround(r.x + r.width / 2 - anchor * per_input));
            const int y = static_cast<int>(std::lround(r.y + r.height / 2 - anchor * per_input));
            out.emplace_back(std::clamp(x, 0, std::max(0, width - side)),
                             std::clamp(y, 0, std::max(0, height - side)), std::min(side, width),
                             std::min(side, height));
        }
    }
    return out;
}

// The confirmed faces on one level of tiles; `again`: the weak boxes are looked at once more.
Result<std::vector<Box>> tile_faces(Detector& d, const Picture& p,
                                    const std::vector<cv::Rect>& tiles, float least, bool again) {
    const float lowest = again ? std::min(least, RECENTRE_LEAST) : least;
    std::vector<cv::Rect2d> rects, weak;
    std::vector<float> scores, weak_scores;
    std::vector<bool> again_found;
    // Tiles are for small faces. What a tile sees as a face filling most of it was a blob of
    // texture on the test pictures (fruit, at 0.59 of the tile), while the smallest faces come
    // out at a tenth of it.
    const auto look = [&](const std::vector<cv::Rect>& on, bool grid) {
        const std::vector<TileFound> found = on_tiles(
            on, [&](const cv::Rect& tile, std::vector<cv::Rect2d>& r, std::vector<float>& s) {
                return raw_faces(d, p.bgr, tile, grid ? lowest : least, r, s);
            });
        for (std::size_t t = 0; t < on.size(); ++t) {
            if (!found[t].status.ok()) return found[t].status;
            for (std::size_t i = 0; i < found[t].rects.size(); ++i) {
                const cv::Rect2d& r = found[t].rects[i];
                const float score = found[t].scores[i];
                if (r.height > FACE_TILE_LARGEST * on[t].height) continue;
                if (score < least) {
                    weak.push_back(r);
                    weak_scores.push_back(score);
                    continue;
                }
                rects.push_back(r);
                scores.push_back(score);
                again_found.push_back(!grid);
            }
        }
        return ok_status();
    };
    if (const Status s = look(tiles, true); !s.ok()) return s.error();
    if (again && !weak.empty() && !tiles.empty()) {
        const Status s = look(
            recentred_tiles(weak, weak_scores, tiles.front().width, p.width(), p.height()), false);
        if (!s.ok()) return s.error();
    }
    return confirmed(d, p, rects, scores, again_found);
}

}  // namespace

Result<std::vector<Box>> find_faces(Detector& d, const Picture& analysed,
                                    const DetailPicture& detail) {
    Result<std::vector<Box>> found = detect_faces(d, analysed);
    if (!found.ok() || !found->empty() || analysed.bgr.empty()) return found;
    const Picture* finer = detail ? detail() : nullptr;
    const Picture& p = finer != nullptr && !finer->bgr.empty() ? *finer : analysed;
    for (std::size_t level = 0; level < FACE_TILES.size(); ++level) {
        const double share = FACE_TILES[level];
        if (share * std::min(p.width(), p.height()) < FACE_TILE_LEAST) break;
        found = tile_faces(d, p, picture_tiles(p.width(), p.height(), share, FACE_TILE_OVERLAP),
                           TILE_SCORES[level], level + 1 == FACE_TILES.size());
        if (!found.ok() || !found->empty()) break;
    }
    return found;
}

Result<BodyDetector> load_body_detector() {
    Result<Net> net = load_net(NANODET_MODEL);
    if (!net.ok()) return net.error();
    return BodyDetector{std::move(*net)};
}

namespace {

// NanoDet's box side: 11 bins of 0 to 10 strides.
constexpr int NANO_BINS = 11;
constexpr int NANO_CLASSES = 80;

// Distance of one edge from the cell, in strides: the expected bin under the softmax of its logits.
double edge_distance(const float* logits) {
    const float top = *std::max_element(logits, logits + NANO_BINS);
    double sum = 0, weighted = 0;
    for (int k = 0; k < NANO_BINS; ++k) {
        const double e = std::exp(static_cast<double>(logits[k] - top));
        sum += e;
        weighted += k * e;
    }
    return weighted / sum;
}

// People NanoDet finds on one region of the picture (scaled to `fill` of the network's input),
// in picture pixels, with their scores; not merged.
Status raw_people(BodyDetector& d, const cv::Mat& picture, const cv::Rect& region,
                  std::vector<cv::Rect2d>& rects, std::vector<float>& scores, double fill = 1) {
    const cv::Mat bgr = picture(region);
    // Letterboxed rather than stretched to the square: stretching a 16:9 picture found no more
    // people on the test pictures and took two non-people for people.
    const Letterbox lb = letterbox(bgr, NANODET_SIZE, 0, 255, fill);
    std::vector<cv::Mat> planes;
    cv::split(lb.input, planes);
    const int shape[] = {1, 3, NANODET_SIZE, NANODET_SIZE};  // NCHW
    cv::Mat blob(4, shape, CV_32F);
    const std::size_t plane = static_cast<std::size_t>(NANODET_SIZE) * NANODET_SIZE;
    for (std::size_t c = 0; c < 3; ++c) {
        // The letterbox is RGB; the network takes BGR.
        const cv::Mat in = planes[2 - c];
        cv::Mat out(NANODET_SIZE, NANODET_SIZE, CV_32F, blob.ptr<float>() + c * plane);
        in.convertTo(out, CV_32F, 1 / NANODET_STD[c], -NANODET_MEAN[c] / NANODET_STD[c]);
    }
    const Result<std::vector<cv::Mat>> run = run_net(d.net, blob);
    if (!run.ok()) return run_failed(NANODET_MODEL, run.error());
    const std::vector<cv::Mat>& outs = *run;

    // Each level's class output and box output have the same number of cells.
    for (const cv::Mat& cls : outs) {
        if (cls.dims != 3 || cls.size[2] != NANO_CLASSES) continue;
        const int cells = cls.size[1];
        const auto box_out = std::find_if(outs.begin(), outs.end(), [&](const cv::Mat& m) {
            return m.dims == 3 && m.size[1] == cells && m.size[2] == 4 * NANO_BINS;
        });
        const int side = static_cast<int>(std::lround(std::sqrt(cells)));
        if (box_out == outs.end() || side * side != cells) continue;
        const double stride = static_cast<double>(NANODET_SIZE) / side;
        const float* probs = cls.ptr<float>();
        const float* dists = box_out->ptr<float>();
        for (int i = 0; i < cells; ++i) {
            const float score = probs[static_cast<std::ptrdiff_t>(i) * NANO_CLASSES];
            if (score < PERSON_SCORE) continue;
            const int row = i / side, col = i % side;
            const double cx = (col + 0.5) * stride, cy = (row + 0.5) * stride;
            const float* r = dists + static_cast<std::ptrdiff_t>(i) * 4 * NANO_BINS;
            const double l = edge_distance(r) * stride, t = edge_distance(r + NANO_BINS) * stride;
            const double rt = edge_distance(r + 2 * NANO_BINS) * stride;
            const double b = edge_distance(r + 3 * NANO_BINS) * stride;
            rects.emplace_back(region.x + (cx - l - lb.padx) / lb.scale,
                               region.y + (cy - t - lb.pady) / lb.scale, (l + rt) / lb.scale,
                               (t + b) / lb.scale);
            scores.push_back(score);
        }
    }
    return ok_status();
}

}  // namespace

Result<std::vector<Box>> detect_people(BodyDetector& d, const Picture& p) {
    cv::Mat bgr = p.bgr;
    if (bgr.empty() && !p.grey.empty()) cv::cvtColor(p.grey, bgr, cv::COLOR_GRAY2BGR);
    if (bgr.empty() || d.net.empty()) return std::vector<Box>{};
    const cv::Rect all(0, 0, bgr.cols, bgr.rows);
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    if (const Status run = raw_people(d, bgr, all, rects, scores); !run.ok()) return run.error();
    // The whole picture again at half its size in the network's input, for people too large for
    // the first run; of what it finds only people of at least BODY_LARGE of the picture's height.
    std::vector<cv::Rect2d> halved;
    std::vector<float> halved_scores;
    if (const Status run = raw_people(d, bgr, all, halved, halved_scores, 0.5); !run.ok())
        return run.error();
    for (std::size_t i = 0; i < halved.size(); ++i)
        if (halved[i].height >= BODY_LARGE * bgr.rows) {
            rects.push_back(halved[i]);
            scores.push_back(halved_scores[i]);
        }
    std::vector<Box> found =
        merged(rects, scores, bgr.cols, bgr.rows, PERSON_SCORE, PERSON_OVERLAP);
    // Everyone the whole picture shows is small: it may have missed others as small; the people
    // the tiles find are added to them (merged where they are the same).
    const bool small_only = std::all_of(found.begin(), found.end(),
                                        [](const Box& b) { return b.h < BODY_WHOLE_LEAST; });
    if (!small_only) return found;
    // A tile's edge that is not the picture's: a box reaching it (within 2 px) is of a person the
    // tile cuts.
    constexpr double EDGE = 2;
    const std::vector<cv::Rect> tiles =
        picture_tiles(bgr.cols, bgr.rows, BODY_TILE, BODY_TILE_OVERLAP);
    const std::vector<TileFound> tiled =
        on_tiles(tiles, [&](const cv::Rect& tile, std::vector<cv::Rect2d>& r,
                            std::vector<float>& s) { return raw_people(d, bgr, tile, r, s); });
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        if (!tiled[t].status.ok()) return tiled[t].status.error();
        const cv::Rect& tile = tiles[t];
        for (std::size_t i = 0; i < tiled[t].rects.size(); ++i) {
            const cv::Rect2d& r = tiled[t].rects[i];
            const bool cut = (tile.x > 0 && r.x < tile.x + EDGE) ||
                             (tile.y > 0 && r.y < tile.y + EDGE) ||
                             (tile.br().x < all.width && r.br().x > tile.br().x - EDGE) ||
                             (tile.br().y < all.height && r.br().y > tile.br().y - EDGE);
            if (!cut) {
                rects.push_back(r);
                scores.push_back(tiled[t].scores[i]);
            }
        }
    }
    return merged(rects, scores, bgr.cols, bgr.rows, PERSON_SCORE, PERSON_OVERLAP);
}

Box upper_body(const Box& person, double aspect) {
    // person.w * aspect is the width in units of the picture's height.
    const double h = std::min(person.h, UPPER_PER_WIDTH * person.w * aspect);
    return {person.x, person.y, person.w, h};
}

Result<std::vector<Box>> detect_bodies(BodyDetector& d, const Picture& p) {
    Result<std::vector<Box>> out = detect_people(d, p);
    if (!out.ok()) return out;
    const cv::Mat& any = p.bgr.empty() ? p.grey : p.bgr;
    const double aspect = static_cast<double>(any.cols) / std::max(1, any.rows);
    for (Box& b : *out) b = upper_body(b, aspect);
    return out;
}

}  // namespace tv::boxfollow
