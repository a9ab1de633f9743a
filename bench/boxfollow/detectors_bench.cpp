// Compares the face detector and the upper-body candidates on Debian's test pictures: how many
// found, how long each run takes. Pictures with people should give detections, pictures without
// must give none. Columns: face (BlazeFace with the tiled search, as used), body (HOG people with
// the weight threshold, as used), selfie (top part of each selfie-segmentation person region),
// hog-all (HOG without the threshold), haar (the upper-body cascade). BF_BOXES=1 prints the boxes
// (picture coordinates).
//
// usage: boxfollow_detectors_bench   (TV_MODELS may point at the models folder)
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

// (b) without the weight threshold: every HOG people detection.
std::vector<Box> hog_bodies(const Picture& p) {
    static cv::HOGDescriptor hog = [] {
        cv::HOGDescriptor h;
        h.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
        return h;
    }();
    std::vector<cv::Rect> found;
    std::vector<double> weights;
    hog.detectMultiScale(p.grey, found, weights, 0, cv::Size(8, 8), cv::Size(16, 16), 1.05, 2);
    std::vector<Box> out;
    const double W = p.width(), H = p.height();
    for (const cv::Rect& r : found) {
        const double uh = r.height * 0.45;
        out.push_back({r.x / W, r.y / H, r.width / W, uh / H});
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
    Detector faces = loaded_or_empty(load_face_detector());
    BodyDetector bodies = load_body_detector();
    const tv::Net selfie = loaded_or_empty(tv::load_net(tv::SELFIE_MODEL));

    using Detect = std::function<std::vector<Box>(const Picture&)>;
    const std::vector<std::pair<std::string, Detect>> kinds = {
        {"face", [&](const Picture& p) { return find_faces(faces, p); }},
        {"body", [&](const Picture& p) { return detect_bodies(bodies, p); }},
        {"selfie", [&](const Picture& p) { return selfie_bodies(selfie, p); }},
        {"hog-all", hog_bodies},
        {"haar", haar_bodies},
    };
    std::printf("%-22s %6s", "picture", "people");
    for (const auto& k : kinds) std::printf(" %8s %7s", k.first.c_str(), "ms");
    std::printf("\n");
    std::vector<int> false_pos(kinds.size()), hits(kinds.size());
    std::vector<double> total_ms(kinds.size());
    for (const Sample& s : samples) {
        const Picture p = picture_of(s.bgr);
        std::printf("%-22s %6d", s.name.c_str(), s.people);
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const std::vector<Box> found = kinds[i].second(p);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            total_ms[i] += ms;
            std::printf(" %8zu %7.1f", found.size(), ms);
            if (std::getenv("BF_BOXES"))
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
    return 0;
}
