// Compares the face detector and the upper-body candidates on Debian's test pictures: how many
// found, how long each run takes. Pictures with people should give detections, pictures without
// must give none. Columns: face (BlazeFace with the tiled search, as used), body (NanoDet people
// cut to their upper bodies, with tiles when the whole picture shows nobody, as used), body-grey
// (the same on the grey picture, which the face search once handed over at every time but the
// seed's), hog (OpenCV's HOG people with the weight threshold and upper-body cut the tool used
// before), hog-all (HOG without the threshold), selfie (top part of each selfie-segmentation
// person region), haar (the upper-body cascade). BF_BOXES=1 prints the boxes (picture
// coordinates).
//
// Then every upper-body candidate against truth: five frames of opencv-doc's street video with
// every person's box drawn by hand (26 people, 54 to 145 px tall in 768 x 576), and a made
// picture of people at several sizes. Last, body and body-grey by the person's height: the street
// people alone, each scaled to a share of 0.03 to 0.45 of a 960 x 540 picture (BF_SHEETS=DIR
// writes every picture with truth green and upper bodies found red). A detection finds a person
// when its box and the person's upper body overlap with IoU >= MATCH_IOU (each person and detection
// matched once, best first); the rest are missed people and false detections.
//
// usage: boxfollow_detectors_bench   (TV_MODELS may point at the models folder)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include "boxfollow/detectors.h"
#include "models/models.h"

using namespace tv::boxfollow;

namespace {

struct Sample {
    std::string name;
    cv::Mat bgr;
    int people;  // people visible (0 for the pictures without anyone)
};

Picture picture_of(const cv::Mat& bgr) {
    Picture p;
    cv::Mat small = bgr;
    const double scale = 960.0 / std::max(bgr.cols, bgr.rows);
    if (scale < 1) cv::resize(bgr, small, cv::Size(), scale, scale, cv::INTER_AREA);
    p.bgr = small.clone();
    cv::cvtColor(p.bgr, p.grey, cv::COLOR_BGR2GRAY);
    return p;
}

// The boxes found; a failed run of a network is said and counts as none.
std::vector<Box> found_or_said(const tv::Result<std::vector<Box>>& found) {
    if (found.ok()) return *found;
    std::fprintf(stderr, "%s\n", found.error().text.c_str());
    return {};
}

// (a) the top part of each person region of the selfie segmentation model.
std::vector<Box> selfie_bodies(const tv::Net& net, const Picture& p) {
    if (net.empty()) return {};
    cv::Mat blob = cv::dnn::blobFromImage(p.bgr, 1.0 / 255, cv::Size(256, 256), cv::Scalar(), true,
                                          false, CV_32F);
    const tv::Result<std::vector<cv::Mat>> run = tv::run_net(net, blob);
    if (!run.ok() || run->empty()) return {};
    const cv::Mat& prob = run->front();
    const cv::Mat plane(256, 256, CV_32F, const_cast<float*>(prob.ptr<float>()));
    cv::Mat mask, labels, stats, centroids;
    cv::compare(plane, 0.5, mask, cv::CMP_GT);
    const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    std::vector<Box> out;
    const double aspect = static_cast<double>(p.width()) / p.height();
    for (int i = 1; i < n; ++i) {
        if (stats.at<int>(i, cv::CC_STAT_AREA) < 0.01 * 256 * 256) continue;
        const double x = stats.at<int>(i, cv::CC_STAT_LEFT) / 256.0;
        const double top = stats.at<int>(i, cv::CC_STAT_TOP) / 256.0;
        const double w = stats.at<int>(i, cv::CC_STAT_WIDTH) / 256.0;
        const double h = stats.at<int>(i, cv::CC_STAT_HEIGHT) / 256.0;
        const double uh = std::min(h, 1.2 * w * aspect);
        out.push_back({x, top, w, uh});
    }
    return out;
}

// HOG people as the tool used them before: detections with an SVM weight of at least min_weight
// (1.0 there), each window cut to the upper body inside its margins.
std::vector<Box> hog_bodies(const Picture& p, double min_weight) {
    static cv::HOGDescriptor hog = [] {
        cv::HOGDescriptor h;
        h.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
        return h;
    }();
    std::vector<cv::Rect> found;
    std::vector<double> weights;
    if (p.grey.cols < hog.winSize.width || p.grey.rows < hog.winSize.height) return {};
    hog.detectMultiScale(p.grey, found, weights, 0, cv::Size(8, 8), cv::Size(16, 16), 1.05, 2);
    std::vector<Box> out;
    const double W = p.width(), H = p.height();
    for (std::size_t i = 0; i < found.size() && i < weights.size(); ++i) {
        if (weights[i] < min_weight) continue;
        const cv::Rect& r = found[i];
        out.push_back({(r.x + 0.2 * r.width) / W, (r.y + 0.1 * r.height) / H, 0.6 * r.width / W,
                       0.45 * r.height / H});
    }
    return out;
}

std::vector<Box> haar_bodies(const Picture& p) {
    static cv::CascadeClassifier haar("/usr/share/opencv4/haarcascades/haarcascade_upperbody.xml");
    std::vector<cv::Rect> found;
    if (haar.empty()) return {};
    cv::Mat eq;
    cv::equalizeHist(p.grey, eq);
    haar.detectMultiScale(eq, found, 1.1, 3);
    std::vector<Box> out;
    const double W = p.width(), H = p.height();
    for (const cv::Rect& r : found) out.push_back({r.x / W, r.y / H, r.width / W, r.height / H});
    return out;
}

void add_video(std::vector<Sample>& out, const std::string& path, const std::string& name,
               const std::vector<int>& frames, int people) {
    cv::VideoCapture cap(path);
    int n = 0;
    cv::Mat f;
    std::size_t next = 0;
    while (next < frames.size() && cap.read(f)) {
        if (n == frames[next]) {
            out.push_back({name + "#" + std::to_string(n), f.clone(), people});
            ++next;
        }
        ++n;
    }
}

// People drawn by hand on frames of vtest.avi (768 x 576), whole bodies, picture pixels. `maybe`
// are people too small or hidden to ask for (a detection there is neither found nor false).
struct Truth {
    std::string name;
    cv::Mat bgr;
    std::vector<cv::Rect> people;
    std::vector<cv::Rect> maybe;
};

std::vector<Truth> street_truth(const std::string& path) {
    const std::vector<std::pair<int, std::vector<cv::Rect>>> frames = {
        {0, {{252, 220, 31, 88}, {500, 157, 30, 76}, {639, 240, 46, 81}}},
        {200,
         {{83, 153, 27, 62},
          {219, 191, 31, 76},
          {487, 143, 31, 79},
          {677, 99, 21, 54},
          {701, 101, 20, 54},
          {617, 263, 33, 106},
          {705, 253, 38, 100}}},
        {400, {{273, 200, 28, 85}, {589, 140, 28, 63}, {687, 300, 58, 111}}},
        {600,
         {{189, 143, 26, 72},
          {569, 200, 28, 88},
          {670, 208, 31, 89},
          {455, 301, 50, 118},
          {642, 305, 28, 106},
          {283, 431, 47, 145}}},
        {790,
         {{222, 160, 27, 70},
          {247, 193, 28, 76},
          {368, 163, 32, 72},
          {420, 270, 30, 107},
          {653, 145, 22, 68},
          {633, 223, 37, 102},
          {601, 262, 42, 109}}},
    };
    std::vector<Truth> out;
    cv::VideoCapture cap(path);
    cv::Mat f;
    std::size_t next = 0;
    for (int n = 0; next < frames.size() && cap.read(f); ++n) {
        if (n != frames[next].first) continue;
        Truth t{"vtest#" + std::to_string(n), f.clone(), frames[next].second, {}};
        if (n == 790) t.maybe.push_back({758, 66, 10, 29});  // behind the car, at the edge
        out.push_back(std::move(t));
        ++next;
    }
    return out;
}

// People at several sizes side by side: four pedestrians of vtest frame 200 (with the road around
// them) scaled by 1, 1.8, 2.6 and 3.4 onto a grey 960 x 540 picture, left to right.
Truth sizes_truth(const Truth& street200) {
    Truth t{"sizes", cv::Mat(540, 960, CV_8UC3, cv::Scalar(128, 128, 128)), {}, {}};
    const std::vector<cv::Rect> from = {street200.people[0], street200.people[1],
                                        street200.people[2], street200.people[5]};
    const double scales[] = {1, 1.8, 2.6, 3.4};
    int x = 20;
    for (std::size_t i = 0; i < from.size(); ++i) {
        const cv::Rect& r = from[i];
        const int m = r.width / 2;  // margin of road around the person
        const cv::Rect crop = cv::Rect(r.x - m, r.y - m, r.width + 2 * m, r.height + 2 * m) &
                              cv::Rect(0, 0, street200.bgr.cols, street200.bgr.rows);
        cv::Mat scaled;
        cv::resize(street200.bgr(crop), scaled, cv::Size(), scales[i], scales[i], cv::INTER_CUBIC);
        const int y = 520 - scaled.rows;
        scaled.copyTo(t.bgr(cv::Rect(x, y, scaled.cols, scaled.rows)));
        t.people.emplace_back(x + static_cast<int>((r.x - crop.x) * scales[i]),
                              y + static_cast<int>((r.y - crop.y) * scales[i]),
                              static_cast<int>(r.width * scales[i]),
                              static_cast<int>(r.height * scales[i]));
        x += scaled.cols + 20;
    }
    return t;
}

// People by size: every street person whose box with a margin of road (a quarter of its width on
// each side, a tenth of its height above and below) holds nobody else, scaled to a height of
// `share` of a 960 x 540 picture (the analysed picture of a 1080p frame) and set in rows on grey,
// as many pictures as it takes.
std::vector<Truth> people_of_size(const std::vector<Truth>& street, double share) {
    constexpr int W = 960, H = 540, GAP = 16;
    std::vector<Truth> out;
    int x = GAP, y = GAP, row_h = 0;
    const auto fresh = [&] {
        out.push_back({"", cv::Mat(H, W, CV_8UC3, cv::Scalar(128, 128, 128)), {}, {}});
        x = GAP;
        y = GAP;
        row_h = 0;
    };
    fresh();
    for (const Truth& t : street) {
        const cv::Rect all(0, 0, t.bgr.cols, t.bgr.rows);
        for (const cv::Rect& r : t.people) {
            const int mx = r.width / 4, my = r.height / 10;
            const cv::Rect crop = cv::Rect(r.x - mx, r.y - my, r.width + 2 * mx, r.height + 2 * my);
            if ((crop & all) != crop) continue;
            const bool alone =
                std::none_of(t.people.begin(), t.people.end(),
                             [&](const cv::Rect& o) { return o != r && (o & crop).area() > 0; });
            if (!alone) continue;
            const double k = share * H / r.height;
            cv::Mat scaled;
            cv::resize(t.bgr(crop), scaled, cv::Size(), k, k,
                       k < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
            if (x + scaled.cols > W - GAP) {
                x = GAP;
                y += row_h + GAP;
                row_h = 0;
            }
            if (y + scaled.rows > H - GAP) fresh();
            scaled.copyTo(out.back().bgr(cv::Rect(x, y, scaled.cols, scaled.rows)));
            out.back().people.emplace_back(
                x + static_cast<int>(mx * k), y + static_cast<int>(my * k),
                static_cast<int>(r.width * k), static_cast<int>(r.height * k));
            x += scaled.cols + GAP;
            row_h = std::max(row_h, scaled.rows);
        }
    }
    return out;
}

constexpr double MATCH_IOU = 0.3;

double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
    const double inter = (a & b).area();
    return inter <= 0 ? 0 : inter / (a.area() + b.area() - inter);
}

struct Score {
    int found = 0, missed = 0, wrong = 0;
};

// Greedy one-to-one matching of upper-body boxes, best overlap first.
Score score(const Truth& t, const std::vector<Box>& found) {
    const double W = t.bgr.cols, H = t.bgr.rows;
    const auto upper = [&](const cv::Rect& r) {
        const Box b = upper_body({r.x / W, r.y / H, r.width / W, r.height / H}, W / H);
        return cv::Rect2d(b.x * W, b.y * H, b.w * W, b.h * H);
    };
    std::vector<cv::Rect2d> dets;
    for (const Box& b : found) dets.emplace_back(b.x * W, b.y * H, b.w * W, b.h * H);
    struct Pair {
        double iou;
        std::size_t person, det;
    };
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < t.people.size(); ++i)
        for (std::size_t j = 0; j < dets.size(); ++j)
            if (const double o = iou(upper(t.people[i]), dets[j]); o >= MATCH_IOU)
                pairs.push_back({o, i, j});
    std::sort(pairs.begin(), pairs.end(),
              [](const Pair& a, const Pair& b) { return a.iou > b.iou; });
    std::vector<bool> person_used(t.people.size()), det_used(dets.size());
    Score s;
    for (const Pair& p : pairs) {
        if (person_used[p.person] || det_used[p.det]) continue;
        person_used[p.person] = det_used[p.det] = true;
        ++s.found;
    }
    s.missed = static_cast<int>(t.people.size()) - s.found;
    for (std::size_t j = 0; j < dets.size(); ++j) {
        if (det_used[j]) continue;
        const bool excused = std::any_of(t.maybe.begin(), t.maybe.end(), [&](const cv::Rect& m) {
            return iou(upper(m), dets[j]) >= MATCH_IOU;
        });
        if (!excused) ++s.wrong;
    }
    return s;
}

}  // namespace

int main() {
    tv::silence_opencv();
    const std::string sk = "/usr/lib/python3/dist-packages/skimage/data/";
    const std::string docs = "/usr/share/doc/opencv-doc/examples/data/";
    std::vector<Sample> samples;
    const auto add = [&](const std::string& path, int people) {
        cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
        if (!m.empty()) samples.push_back({path.substr(path.rfind('/') + 1), m, people});
    };
    add(sk + "astronaut.png", 1);
    add("/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg", 1);
    add(sk + "camera.png", 1);
    add(sk + "chelsea.png", 0);
    add(sk + "coffee.png", 0);
    add(sk + "horse.png", 0);
    add(sk + "rocket.jpg", 0);
    add(sk + "motorcycle_left.png", 0);
    add(sk + "brick.png", 0);
    add(sk + "grass.png", 0);
    add(sk + "hubble_deep_field.jpg", 0);
    {  // the astronaut with her face covered: a person without a visible face
        cv::Mat m = cv::imread(sk + "astronaut.png", cv::IMREAD_COLOR);
        if (!m.empty()) {
            cv::rectangle(m, cv::Rect(150, 20, 150, 190), cv::Scalar(128, 128, 128), cv::FILLED);
            samples.push_back({"astronaut-faceless", m, 1});
        }
    }
    add_video(samples, docs + "vtest.avi", "vtest", {0, 200, 400, 600, 790}, 5);
    add_video(samples, docs + "Megamind.avi", "Megamind", {10, 60, 120, 180, 240, 300}, 1);

    // A model that cannot be loaded is said and then finds nothing; the other detectors still run.
    const auto loaded_or_empty = [](const tv::Result<tv::Net>& loaded) {
        if (loaded.ok()) return *loaded;
        std::fprintf(stderr, "%s\n", loaded.error().text.c_str());
        return tv::Net{};
    };
    const tv::Result<Detector> face_model = load_face_detector();
    if (!face_model.ok()) std::fprintf(stderr, "%s\n", face_model.error().text.c_str());
    Detector faces = face_model.ok() ? *face_model : Detector{};
    tv::Result<BodyDetector> loaded_bodies = load_body_detector();
    if (!loaded_bodies.ok()) std::fprintf(stderr, "%s\n", loaded_bodies.error().text.c_str());
    BodyDetector bodies = loaded_bodies.ok() ? *loaded_bodies : BodyDetector{};
    const tv::Net selfie = loaded_or_empty(tv::load_net(tv::SELFIE_MODEL));

    using Detect = std::function<std::vector<Box>(const Picture&)>;
    const std::vector<std::pair<std::string, Detect>> kinds = {
        {"face", [&](const Picture& p) { return found_or_said(find_faces(faces, p)); }},
        {"body", [&](const Picture& p) { return found_or_said(detect_bodies(bodies, p)); }},
        {"body-grey",
         [&](const Picture& p) {
             // What the face search hands over for every time but the seed's.
             Picture grey;
             grey.grey = p.grey;
             return found_or_said(detect_bodies(bodies, grey));
         }},
        {"hog", [](const Picture& p) { return hog_bodies(p, 1.0); }},
        {"hog-all", [](const Picture& p) { return hog_bodies(p, -1e9); }},
        {"selfie", [&](const Picture& p) { return selfie_bodies(selfie, p); }},
        {"haar", haar_bodies},
    };
    const bool boxes = std::getenv("BF_BOXES") != nullptr;
    std::printf("%-22s %6s", "picture", "people");
    for (const auto& k : kinds) std::printf(" %8s %7s", k.first.c_str(), "ms");
    std::printf("\n");
    std::vector<int> false_pos(kinds.size()), hits(kinds.size());
    std::vector<double> total_ms(kinds.size());
    const auto timed = [](const Detect& detect, const Picture& p, double& ms) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<Box> found = detect(p);
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                 .count();
        return found;
    };
    for (const Sample& s : samples) {
        const Picture p = picture_of(s.bgr);
        std::printf("%-22s %6d", s.name.c_str(), s.people);
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            double ms = 0;
            const std::vector<Box> found = timed(kinds[i].second, p, ms);
            total_ms[i] += ms;
            std::printf(" %8zu %7.1f", found.size(), ms);
            if (boxes)
                for (const Box& b : found)
                    std::printf(" [%.3f %.3f %.3f %.3f]", b.x, b.y, b.w, b.h);
            if (s.people == 0) false_pos[i] += static_cast<int>(found.size());
            if (s.people > 0 && !found.empty()) ++hits[i];
        }
        std::printf("\n");
    }
    std::printf("%-29s", "pictures with a hit / false");
    for (std::size_t i = 0; i < kinds.size(); ++i)
        std::printf(" %5d/%-3d %6.1f", hits[i], false_pos[i], total_ms[i] / samples.size());
    std::printf("\n");

    std::vector<Truth> truths = street_truth(docs + "vtest.avi");
    if (truths.size() > 1) truths.push_back(sizes_truth(truths[1]));
    std::printf("\nupper bodies against truth (found/missed/false, ms per picture)\n%-22s %6s",
                "picture", "people");
    for (std::size_t i = 1; i < kinds.size(); ++i) std::printf(" %14s", kinds[i].first.c_str());
    std::printf("\n");
    std::vector<Score> totals(kinds.size());
    std::vector<double> truth_ms(kinds.size());
    for (const Truth& t : truths) {
        const Picture p = picture_of(t.bgr);
        std::printf("%-22s %6zu", t.name.c_str(), t.people.size());
        for (std::size_t i = 1; i < kinds.size(); ++i) {
            double ms = 0;
            const std::vector<Box> found = timed(kinds[i].second, p, ms);
            const Score sc = score(t, found);
            totals[i].found += sc.found;
            totals[i].missed += sc.missed;
            totals[i].wrong += sc.wrong;
            truth_ms[i] += ms;
            std::printf("      %2d/%2d/%-2d", sc.found, sc.missed, sc.wrong);
        }
        std::printf("\n");
        if (const char* dir = std::getenv("BF_SHEETS")) {  // truth green, body red
            cv::Mat shown = t.bgr.clone();
            for (const cv::Rect& r : t.people) cv::rectangle(shown, r, cv::Scalar(0, 200, 0), 1);
            const double W = shown.cols, H = shown.rows;
            for (const Box& b : found_or_said(detect_bodies(bodies, p)))
                cv::rectangle(shown, cv::Rect2d(b.x * W, b.y * H, b.w * W, b.h * H),
                              cv::Scalar(0, 0, 255), 2);
            cv::imwrite(std::string(dir) + "/" + t.name + ".png", shown);
        }
    }
    std::printf("%-29s", "total");
    for (std::size_t i = 1; i < kinds.size(); ++i)
        std::printf("  %3d/%2d/%-2d %4.0f", totals[i].found, totals[i].missed, totals[i].wrong,
                    truth_ms[i] / std::max<std::size_t>(1, truths.size()));
    std::printf("\n");

    // The tool's upper bodies by the person's height, in colour and in grey.
    std::vector<Truth> street(truths.begin(),
                              truths.begin() + std::min<std::size_t>(5, truths.size()));
    std::printf(
        "\npeople by height (share of the picture's height; found/missed/false, ms per "
        "picture)\n%-10s %6s %14s %6s %14s %6s\n",
        "height", "people", "body", "ms", "body-grey", "ms");
    for (const double share : {0.03, 0.045, 0.06, 0.075, 0.09, 0.12, 0.18, 0.3, 0.45}) {
        Score colour, grey;
        double colour_ms = 0, grey_ms = 0;
        std::size_t people = 0;
        const std::vector<Truth> pictures = people_of_size(street, share);
        for (const Truth& t : pictures) {
            people += t.people.size();
            const Picture p = picture_of(t.bgr);
            for (const std::size_t i : {std::size_t{1}, std::size_t{2}}) {
                double ms = 0;
                const Score sc = score(t, timed(kinds[i].second, p, ms));
                Score& sum = i == 1 ? colour : grey;
                sum.found += sc.found;
                sum.missed += sc.missed;
                sum.wrong += sc.wrong;
                (i == 1 ? colour_ms : grey_ms) += ms;
            }
            if (const char* dir = std::getenv("BF_SHEETS")) {
                cv::Mat shown = t.bgr.clone();
                for (const cv::Rect& r : t.people)
                    cv::rectangle(shown, r, cv::Scalar(0, 200, 0), 1);
                for (const Box& b : found_or_said(detect_bodies(bodies, p)))
                    cv::rectangle(shown, cv::Rect2d(b.x * 960, b.y * 540, b.w * 960, b.h * 540),
                                  cv::Scalar(0, 0, 255), 1);
                cv::imwrite(std::string(dir) + "/people-" + std::to_string(share) + "-" +
                                std::to_string(&t - pictures.data()) + ".png",
                            shown);
            }
        }
        const double n = std::max<std::size_t>(1, pictures.size());
        std::printf("%-10.3f %6zu     %3d/%2d/%-2d %6.1f     %3d/%2d/%-2d %6.1f\n", share, people,
                    colour.found, colour.missed, colour.wrong, colour_ms / n, grey.found,
                    grey.missed, grey.wrong, grey_ms / n);
    }
    return 0;
}
