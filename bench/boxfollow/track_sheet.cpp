// A contact sheet of one boxfollow run on real footage, for judging by eye whether the box stays
// on its target (there is no truth to score against): runs the boxfollow binary, then draws each
// chosen sample's box on its frame (red when conf >= 0.3, yellow below) and cuts a square around
// it, zoomed, in the order the passes printed them (forward, then backward). Each tile carries the
// sample's time and confidence.
//
// usage: boxfollow_track_sheet <video> <from> <to> <step> <seed-json> <out.png> [first last [n]]
//   first, last: only samples with first <= t <= last; n: at most this many tiles (default 40),
//   spread evenly over them.
// Example, the crowd on opencv-doc's street video, backward from the bald man at 79.0 s:
//   boxfollow_track_sheet /usr/share/doc/opencv-doc/examples/data/vtest.avi 40 79 0.1
//     '{"kind":"box","at":79,"x":0.8242,"y":0.3872,"w":0.0482,"h":0.1771}' bald.png 70 76
//   (one command line)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tool.h"

using namespace tv::test;

namespace {

constexpr int TILE = 240;     // pixels of a tile on the sheet
constexpr double CROP = 3.0;  // a tile shows this many box heights around the box
constexpr int COLS = 8;

struct Frames {
    cv::VideoCapture cap;
    double fps = 0;
    int at = -1;  // the frame last read
    cv::Mat frame;
};

// The frame shown at time t (the one whose interval holds t), read forward, reopened to go back.
const cv::Mat* frame_at(Frames& f, const std::string& video, double t) {
    const int n = static_cast<int>(std::floor(t * f.fps + 1e-6));
    if (n < f.at) {
        f.cap.open(video);
        f.at = -1;
    }
    while (f.at < n) {
        if (!f.cap.read(f.frame)) return nullptr;
        ++f.at;
    }
    return &f.frame;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 9 && argc != 10) {
        std::fprintf(stderr,
                     "usage: boxfollow_track_sheet <video> <from> <to> <step> <seed-json> "
                     "<out.png> [first last [n]]\n");
        return 2;
    }
    setenv("BOXFOLLOW", BOXFOLLOW_EXE, 0);
    const std::string video = argv[1];
    const ToolResult r = run_boxfollow({video, argv[2], argv[3], argv[4], argv[5]});
    if (r.status != 0) {
        std::fprintf(stderr, "boxfollow: status %d: %s", r.status, r.err.c_str());
        return 1;
    }
    const double first = argc >= 9 ? std::atof(argv[7]) : -1e300;
    const double last = argc >= 9 ? std::atof(argv[8]) : 1e300;
    const std::size_t most = argc == 10 ? std::max(1, std::atoi(argv[9])) : 40;
    std::vector<Track> samples;
    for (const std::string& line : r.lines) {
        std::printf("%s\n", line.c_str());
        if (const std::optional<Track> t = parse_track(line); t && t->t >= first && t->t <= last)
            samples.push_back(*t);
    }
    if (samples.empty()) {
        std::fprintf(stderr, "no samples in the range\n");
        return 1;
    }
    std::vector<Track> shown;
    for (std::size_t k = 0; k < std::min(most, samples.size()); ++k)
        shown.push_back(
            samples[samples.size() <= most ? k : k * (samples.size() - 1) / (most - 1)]);

    Frames frames;
    frames.cap.open(video);
    frames.fps = frames.cap.get(cv::CAP_PROP_FPS);
    if (!frames.cap.isOpened() || !(frames.fps > 0)) {
        std::fprintf(stderr, "cannot read %s\n", video.c_str());
        return 1;
    }
    const int rows = static_cast<int>((shown.size() + COLS - 1) / COLS);
    cv::Mat sheet(rows * TILE, COLS * TILE, CV_8UC3, cv::Scalar(0, 0, 0));
    for (std::size_t k = 0; k < shown.size(); ++k) {
        const Track& s = shown[k];
        const cv::Mat* frame = frame_at(frames, video, s.t);
        if (frame == nullptr) continue;
        cv::Mat drawn = frame->clone();
        const double W = drawn.cols, H = drawn.rows;
        const cv::Rect2d box(s.x * W, s.y * H, s.w * W, s.h * H);
        const cv::Scalar colour = s.conf >= 0.3 ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 255, 255);
        cv::rectangle(drawn, box, colour, 2);
        const double side = std::max(box.width, box.height) * CROP;
        const cv::Rect2d around(box.x + box.width / 2 - side / 2, box.y + box.height / 2 - side / 2,
                                side, side);
        // The square around the box on a black border, so a box at the edge stays centred.
        cv::Mat padded;
        const int pad = static_cast<int>(std::ceil(side));
        cv::copyMakeBorder(drawn, padded, pad, pad, pad, pad, cv::BORDER_CONSTANT);
        const cv::Rect crop =
            cv::Rect(static_cast<int>(around.x) + pad, static_cast<int>(around.y) + pad,
                     static_cast<int>(side), static_cast<int>(side)) &
            cv::Rect(0, 0, padded.cols, padded.rows);
        if (crop.empty()) continue;
        cv::Mat tile;
        cv::resize(padded(crop), tile, cv::Size(TILE, TILE), 0, 0, cv::INTER_LINEAR);
        char label[64];
        std::snprintf(label, sizeof label, "%.2f  conf %.2f", s.t, s.conf);
        cv::putText(tile, label, cv::Point(4, 16), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                    cv::Scalar(255, 255, 255), 1);
        tile.copyTo(sheet(cv::Rect(static_cast<int>(k % COLS) * TILE,
                                   static_cast<int>(k / COLS) * TILE, TILE, TILE)));
    }
    if (!cv::imwrite(argv[6], sheet)) {
        std::fprintf(stderr, "cannot write %s\n", argv[6]);
        return 1;
    }
    return 0;
}
