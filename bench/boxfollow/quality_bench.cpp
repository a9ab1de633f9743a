// Tracking quality against exact truth: composite scenes (tests/boxfollow/scenes.h) run through
// the real boxfollow binary, every printed box scored against where the sprite was drawn. Then the
// face search on pictures with one face of a known size, on grey faces from another source (LFW)
// that no threshold was chosen on, and on pictures without any.
//
// Columns of the tracking table:
//   samples   track lines printed; stop: the "lost" time, if any
//   IoU       mean and minimum over the printed samples (a missing target counts 0)
//   kept      share of the listed times with the target at least half visible that got a line
//             with conf >= 0.3 and IoU >= 0.5 (what a caller can use)
//   falseconf samples with conf >= 0.3 while IoU is 0
//   switch    times a confident box (conf >= 0.3) went over to another sprite (IoU with it >= 0.3
//             and above the target's)
//   jitter    mean |change of log(reported width / true width)| between neighbouring confident
//             samples, % per sample (per frame at one-frame steps); size: mean width error %
//   conf vis  mean confidence while the target is at least 80 % visible and IoU >= 0.5
//   conf gone mean and largest confidence while the target is less than 20 % visible or absent
//   speed     seconds of video followed per second of wall time
// Then real footage with truth boxes drawn by hand (see real_cases): people in a crowd followed
// both ways from a seed, each pass's end against when the person really leaves or is hidden, and
// its samples on the person, confidently on something else (wrong), or unsure.
//
// usage: boxfollow_quality_bench [--sheets DIR] [--lines DIR] [--only NAME]
//   (TV_MODELS may point at the models; --lines writes the street cases' printed lines)
// --sheets writes one contact sheet per case: truth green, confident box red, unsure box yellow;
// and one per face size: each face (truth green, faces found red) as searched on the frame and
// after H.264, and false-faces.png: every face found on a picture without one. BF_BOXES=1 lists
// every face found; BF_PX=N searches faces of N px only
// (0: none, only the pictures without a face); BF_LFW=N searches the first N LFW faces (40).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "boxfollow/candidates.h"
#include "boxfollow/detectors.h"
#include "common/numbers.h"
#include "scenes.h"
#include "support/media.h"
#include "tool.h"

using namespace tv::test;
namespace bf = tv::boxfollow;

namespace {

struct Case {
    std::string label;
    Scene scene;
    int step_frames = 1;
};

struct Sample {
    int frame = 0;
    cv::Rect2d box;
    double conf = 0;
};

// Share of sprite `target`'s rectangle not covered by a sprite drawn after it (rectangles only).
double visible(const Scene& s, int n, int target) {
    const std::vector<Place> places = s.layout(n);
    std::optional<cv::Rect2d> t;
    double covered = 0;
    for (const Place& p : places) {
        if (p.sprite == target) {
            t = p.rect;
            continue;
        }
        if (t) covered = std::max(covered, (p.rect & *t).area() / t->area());
    }
    return t ? 1 - covered : 0;
}

std::string sheet_dir;
std::string lines_dir;  // --lines: the street cases' printed lines, one file per case

void contact_sheet(const Case& c, const std::vector<Sample>& samples) {
    if (sheet_dir.empty() || samples.empty()) return;
    constexpr int COLS = 4, ROWS = 3, TW = 320, TH = 180;
    cv::Mat sheet(ROWS * TH, COLS * TW, CV_8UC3, cv::Scalar(0, 0, 0));
    const double sx = static_cast<double>(TW) / c.scene.width;
    const double sy = static_cast<double>(TH) / c.scene.height;
    for (int k = 0; k < COLS * ROWS; ++k) {
        const std::size_t i = samples.size() * static_cast<std::size_t>(k) / (COLS * ROWS);
        const Sample& smp = samples[i];
        cv::Mat f = render(c.scene, smp.frame), small;
        const auto scaled = [&](const cv::Rect2d& r) {
            return cv::Rect(static_cast<int>(r.x * sx), static_cast<int>(r.y * sy),
                            static_cast<int>(r.width * sx), static_cast<int>(r.height * sy));
        };
        cv::resize(f, small, cv::Size(TW, TH), 0, 0, cv::INTER_AREA);
        if (const auto t = truth(c.scene, smp.frame, c.scene.target))
            cv::rectangle(small, scaled(*t), cv::Scalar(0, 255, 0), 1);
        cv::rectangle(small, scaled(smp.box),
                      smp.conf >= 0.3 ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 255, 255), 2);
        char text[64];
        std::snprintf(text, sizeof text, "f%d conf %.2f", smp.frame, smp.conf);
        cv::putText(small, text, cv::Point(4, 14), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                    cv::Scalar(255, 255, 255), 1);
        small.copyTo(sheet(cv::Rect((k % COLS) * TW, (k / COLS) * TH, TW, TH)));
    }
    std::string file = c.label;
    std::replace(file.begin(), file.end(), '/', '-');
    cv::imwrite(sheet_dir + "/" + file + ".png", sheet);
}

void run_case(const Case& c) {
    const Scene& s = c.scene;
    const std::string clip = scene_clip(s);
    if (clip.empty()) {
        std::printf("%-22s cannot make the clip\n", c.label.c_str());
        return;
    }
    const cv::Rect2d seed = *truth(s, 0, s.target);
    const Frac f = to_frac(s, seed);
    const double at = frame_time(s, 0);
    const double step = static_cast<double>(c.step_frames) / s.fps;
    const double to = frame_time(s, s.frames - 1);
    const auto t0 = std::chrono::steady_clock::now();
    const ToolResult r = run_boxfollow(
        {clip, "0", tv::number_text(to), tv::number_text(step), box_json(at, f.x, f.y, f.w, f.h)});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::vector<Sample> samples;
    std::string stop = "-";
    for (const std::string& line : r.lines) {
        if (line.rfind("lost ", 0) == 0) stop = line.substr(5);
        const std::optional<Track> t = parse_track(line);
        if (!t) continue;
        samples.push_back(
            {frame_at(s, t->t),
             cv::Rect2d(t->x * s.width, t->y * s.height, t->w * s.width, t->h * s.height),
             t->conf});
    }
    double sum_iou = 0, min_iou = 1, jitter = 0, size_err = 0, vis_conf = 0, gone_conf = 0,
           gone_max = 0;
    int false_conf = 0, switches = 0, jitter_n = 0, vis_n = 0, gone_n = 0;
    bool on_other = false;
    double prev_ratio = 0;
    int prev_frame = -1;
    for (const Sample& smp : samples) {
        const std::optional<cv::Rect2d> t = truth(s, smp.frame, s.target);
        const double ov = t ? iou(smp.box, *t) : 0;
        sum_iou += ov;
        min_iou = std::min(min_iou, ov);
        if (smp.conf >= 0.3 && ov == 0) ++false_conf;
        bool other = false;
        for (int i = 0; i < static_cast<int>(s.sprites.size()); ++i) {
            if (i == s.target) continue;
            if (const auto o = truth(s, smp.frame, i)) {
                const double oo = iou(smp.box, *o);
                if (oo >= 0.3 && oo > ov) other = true;
            }
        }
        // A box that is not sure (conf < 0.3) over another sprite is not counted: the caller
        // is told not to trust it.
        other = other && smp.conf >= 0.3;
        if (other && !on_other) ++switches;
        on_other = other;
        const double vis = visible(s, smp.frame, s.target);
        if (vis >= 0.8 && ov >= 0.5) {
            vis_conf += smp.conf;
            ++vis_n;
        }
        if (vis < 0.2) {
            gone_conf += smp.conf;
            gone_max = std::max(gone_max, smp.conf);
            ++gone_n;
        }
        if (t && smp.conf >= 0.3 && ov > 0) {
            const double ratio = std::log(smp.box.width / t->width);
            size_err += std::exp(ratio) - 1;
            if (prev_frame >= 0 && smp.frame - prev_frame == c.step_frames) {
                jitter += std::abs(ratio - prev_ratio);
                ++jitter_n;
            }
            prev_ratio = ratio;
            prev_frame = smp.frame;
        } else {
            prev_frame = -1;
        }
    }
    // Listed times with the target at least half visible, and how many of them got a usable line.
    int usable_times = 0, kept = 0;
    for (int n = 0; n < s.frames; n += c.step_frames) {
        if (visible(s, n, s.target) < 0.5) continue;
        ++usable_times;
        for (const Sample& smp : samples)
            if (smp.frame == n && smp.conf >= 0.3 && iou(smp.box, *truth(s, n, s.target)) >= 0.5)
                ++kept;
    }
    const int n = static_cast<int>(samples.size());
    const double covered = samples.empty() ? 0 : (samples.back().frame + 1.0) / s.fps;
    std::printf(
        "%-22s %5d %6s  %5.3f %5.3f  %4.0f%%  %4d %4d  %5.2f %6.1f  %5.2f  %5.2f %5.2f  %5.1fx\n",
        c.label.c_str(), n, stop.c_str(), n ? sum_iou / n : 0.0, n ? min_iou : 0.0,
        usable_times ? 100.0 * kept / usable_times : 0.0, false_conf, switches,
        jitter_n ? 100 * jitter / jitter_n : 0.0, jitter_n ? 100 * size_err / (jitter_n + 1) : 0.0,
        vis_n ? vis_conf / vis_n : 0.0, gone_n ? gone_conf / gone_n : 0.0, gone_max,
        covered / wall);
    std::fflush(stdout);
    contact_sheet(c, samples);
}

// Real footage: opencv-doc's street video (768 x 576, 10 frames a second), people walking through
// a crowd past a lamp post and a sign. Each case is one person boxed by hand at a time between 40
// and 79 s and followed both ways over 40 to 79 s at one-frame steps. A person's truth
// (street_truth.txt) is a box about every half second (pixels; each looked at on the frames), and
// none where the person is hidden or out of the picture; a sample between two boxes at most
// TRUTH_GAP apart is judged against the box between them at an even pace. For each pass:
//   end      the "lost" or "lostb" time, "-" when the pass reached the end of the range
//   until    when the person leaves the picture or goes behind something (by eye); a pass that
//            ends sooner ends while the person is plainly visible ("early" seconds sooner)
//   on       samples with conf >= 0.3 and IoU >= 0.3 against the truth
//   wrong    samples with conf >= 0.3 and IoU < 0.3 (another person, a post, an empty place)
//   unsure   samples with conf < 0.3 where the truth has a box
//   unjudged samples with conf >= 0.3 where the truth has none (hidden, past "until", or between
//            boxes too far apart): judge them on the sheet
//   switch   runs of wrong samples
// A track that ends at an occlusion is acceptable; a wrong sample is not. --sheets writes one
// sheet per case: every few samples cut out around the box (red when conf >= 0.3, yellow below),
// the truth in green.
struct Sighting {
    double t;
    std::optional<cv::Rect2d> box;
};

struct RealCase {
    std::string label;
    double at;           // the seed time
    cv::Rect2d seed;     // pixels
    std::string person;  // whose truth in street_truth.txt
    double back_until;   // see "until" above; 40 and 79 are the ends of the range
    double fwd_until;
};

constexpr const char* STREET_VIDEO = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
constexpr double STREET_FROM = 40, STREET_TO = 79;
constexpr double TRUTH_GAP = 2.1;

// The truth of every person, in time order; empty when the file cannot be read.
std::map<std::string, std::vector<Sighting>> street_truth() {
    std::map<std::string, std::vector<Sighting>> truth;
    std::ifstream in(STREET_TRUTH);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string person, x;
        Sighting s{};
        if (!(fields >> person >> s.t >> x)) continue;
        double y = 0, w = 0, h = 0;
        if (x != "-" && fields >> y >> w >> h) s.box = cv::Rect2d(std::stod(x), y, w, h);
        truth[person].push_back(s);
    }
    for (auto& [person, sightings] : truth)
        std::sort(sightings.begin(), sightings.end(),
                  [](const Sighting& a, const Sighting& b) { return a.t < b.t; });
    return truth;
}

// Seeds drawn by hand; the "until" times looked up on the frames.
std::vector<RealCase> real_cases() {
    return {
        {"street/bald-man", 79, {633, 223, 37, 102}, "bald-man", 71.3, 79},
        {"street/jacket-man", 79, {602, 263, 38, 107}, "jacket-man", 56.5, 79},
        {"street/black-man@40", 40, {589, 140, 27, 65}, "black-man", 40, 62.4},
        {"street/black-man@62", 62, {612, 296, 43, 101}, "black-man", 40, 73.7},
        {"street/path-man", 40, {273, 200, 30, 88}, "path-man", 40, 52.2},
        {"street/red-woman@76", 76, {683, 122, 21, 62}, "red-woman", 69, 79},
        {"street/red-woman@72", 72, {556, 125, 24, 61}, "red-woman", 69, 79},
        {"street/redcoat-man@62", 62, {579, 262, 39, 104}, "redcoat-man", 56.7, 68.4},
        {"street/redcoat-man@58", 58, {233, 338, 45, 130}, "redcoat-man", 56.7, 68.4},
        {"street/coat-woman", 70, {102, 286, 42, 108}, "coat-woman", 52.6, 79},
        {"street/blue-man", 66, {685, 302, 42, 107}, "blue-man", 65.5, 74.6},
        {"street/right-man", 40, {687, 300, 56, 111}, "right-man", 40, 40.5},
    };
}

// The truth at t: the sighting there, or the box between the two around it when both have one and
// they are at most TRUTH_GAP apart. nullopt: not judged.
std::optional<cv::Rect2d> truth_at(const std::vector<Sighting>& truth, double t) {
    for (std::size_t i = 0; i < truth.size(); ++i) {
        if (std::abs(truth[i].t - t) < 1e-6) return truth[i].box;
        if (i + 1 < truth.size() && truth[i].t < t && t < truth[i + 1].t) {
            const Sighting &a = truth[i], &b = truth[i + 1];
            if (!a.box || !b.box || b.t - a.t > TRUTH_GAP) return std::nullopt;
            const double k = (t - a.t) / (b.t - a.t);
            return cv::Rect2d(a.box->x + k * (b.box->x - a.box->x),
                              a.box->y + k * (b.box->y - a.box->y),
                              a.box->width + k * (b.box->width - a.box->width),
                              a.box->height + k * (b.box->height - a.box->height));
        }
    }
    return std::nullopt;
}

struct PassScore {
    int lines = 0, on = 0, wrong = 0, unsure = 0, unjudged = 0, switches = 0;
    std::string wrong_at;
};

PassScore score_pass(const std::vector<Track>& samples, const std::vector<Sighting>& truth) {
    constexpr double W = 768, H = 576;
    PassScore s;
    bool was_wrong = false;
    for (const Track& t : samples) {
        ++s.lines;
        const std::optional<cv::Rect2d> want = truth_at(truth, t.t);
        bool now_wrong = false;
        if (!want) {
            s.unjudged += t.conf >= 0.3;
        } else if (t.conf < 0.3) {
            ++s.unsure;
        } else if (iou(cv::Rect2d(t.x * W, t.y * H, t.w * W, t.h * H), *want) >= 0.3) {
            ++s.on;
        } else {
            ++s.wrong;
            now_wrong = true;
            if (!was_wrong) s.wrong_at += " " + tv::number_text(t.t);
        }
        if (now_wrong && !was_wrong) ++s.switches;
        was_wrong = now_wrong;
    }
    return s;
}

void street_sheet(const RealCase& c, const std::vector<Sighting>& truth,
                  const std::vector<Track>& samples) {
    if (sheet_dir.empty() || samples.empty()) return;
    tv::Result<tv::GrabberPtr> g = tv::open_grabber(STREET_VIDEO);
    if (!g.ok()) return;
    constexpr int TILE = 150, COLS = 10, MOST = 60;
    const std::size_t every = std::max<std::size_t>(1, (samples.size() + MOST - 1) / MOST);
    std::vector<cv::Mat> tiles;
    for (std::size_t i = 0; i < samples.size(); i += every) {
        const Track& s = samples[i];
        const tv::Result<std::optional<tv::FrameView>> view = tv::grab(**g, s.t);
        bf::Picture p;
        if (!view.ok() || !*view || !bf::to_picture(**view, p).ok()) continue;
        cv::Mat f = p.bgr.clone();
        const double W = f.cols, H = f.rows;
        if (const auto want = truth_at(truth, s.t))
            cv::rectangle(f, *want, cv::Scalar(0, 200, 0), 1);
        const cv::Rect2d box(s.x * W, s.y * H, s.w * W, s.h * H);
        cv::rectangle(f, box, s.conf >= 0.3 ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 255, 255), 1);
        const double side = std::max(box.height, 60.0) * 2.2;
        const int pad = static_cast<int>(std::ceil(side));
        cv::Mat padded;
        cv::copyMakeBorder(f, padded, pad, pad, pad, pad, cv::BORDER_CONSTANT);
        const cv::Rect crop = cv::Rect(static_cast<int>(box.x + box.width / 2 - side / 2) + pad,
                                       static_cast<int>(box.y + box.height / 2 - side / 2) + pad,
                                       static_cast<int>(side), static_cast<int>(side)) &
                              cv::Rect(0, 0, padded.cols, padded.rows);
        if (crop.empty()) continue;
        cv::Mat tile;
        cv::resize(padded(crop), tile, cv::Size(TILE, TILE), 0, 0, cv::INTER_AREA);
        char text[32];
        std::snprintf(text, sizeof text, "%.1f %.2f", s.t, s.conf);
        cv::putText(tile, text, cv::Point(2, 12), cv::FONT_HERSHEY_SIMPLEX, 0.4,
                    cv::Scalar(255, 255, 255), 1);
        tiles.push_back(tile);
    }
    while (tiles.size() % COLS != 0) tiles.push_back(cv::Mat::zeros(TILE, TILE, CV_8UC3));
    std::vector<cv::Mat> rows;
    for (std::size_t i = 0; i < tiles.size(); i += COLS) {
        cv::Mat row;
        cv::hconcat(std::vector<cv::Mat>(tiles.begin() + i, tiles.begin() + i + COLS), row);
        rows.push_back(row);
    }
    cv::Mat sheet;
    cv::vconcat(rows, sheet);
    std::string file = c.label;
    std::replace(file.begin(), file.end(), '/', '-');
    cv::imwrite(sheet_dir + "/" + file + ".png", sheet);
}

// The sums over the street passes run, for comparing two trackers at a glance.
struct StreetTotals {
    int passes = 0, early_passes = 0, wrong = 0, switches = 0, unjudged = 0;
    double early = 0;
};

void run_real(const RealCase& c, const std::vector<Sighting>& truth, StreetTotals& sum) {
    if (!std::filesystem::exists(STREET_VIDEO)) {
        std::printf("%-24s needs %s (opencv-doc)\n", c.label.c_str(), STREET_VIDEO);
        return;
    }
    constexpr double W = 768, H = 576;
    const ToolResult r = run_boxfollow(
        {STREET_VIDEO, tv::number_text(STREET_FROM), tv::number_text(STREET_TO), "0.1",
         box_json(c.at, c.seed.x / W, c.seed.y / H, c.seed.width / W, c.seed.height / H)});
    if (!lines_dir.empty()) {
        std::string file = c.label;
        std::replace(file.begin(), file.end(), '/', '-');
        if (FILE* out = std::fopen((lines_dir + "/" + file + ".txt").c_str(), "w")) {
            for (const std::string& line : r.lines) std::fprintf(out, "%s\n", line.c_str());
            std::fclose(out);
        }
    }
    // The forward pass prints the seed time and later, the backward pass earlier times.
    std::vector<Track> fwd, back, all;
    std::string fwd_end = "-", back_end = "-";
    for (const std::string& line : r.lines) {
        if (line.rfind("lost ", 0) == 0) fwd_end = line.substr(5);
        if (line.rfind("lostb ", 0) == 0) back_end = line.substr(6);
        if (const std::optional<Track> t = parse_track(line)) {
            (t->t >= c.at - 1e-6 ? fwd : back).push_back(*t);
            all.push_back(*t);
        }
    }
    const auto say = [&](const char* dir, const std::vector<Track>& samples, const std::string& end,
                         double until, double range_end) {
        // A pass that reached the end of the range ends there.
        const double ended = end == "-" ? range_end : std::atof(end.c_str());
        const double early = std::max(0.0, std::abs(until - c.at) - std::abs(ended - c.at));
        const PassScore s = score_pass(samples, truth);
        ++sum.passes;
        // Within a picture or two of the true end is where a person goes out or behind something.
        sum.early_passes += early > 0.25;
        sum.early += early;
        sum.wrong += s.wrong;
        sum.switches += s.switches;
        sum.unjudged += s.unjudged;
        std::printf("%-24s %-4s %5d %6s %6s %5.1f  %4d %5d %6d %8d %6d%s%s\n", c.label.c_str(), dir,
                    s.lines, end.c_str(), tv::number_text(until).c_str(), early, s.on, s.wrong,
                    s.unsure, s.unjudged, s.switches, s.wrong_at.empty() ? "" : "  wrong from",
                    s.wrong_at.c_str());
    };
    if (c.at < STREET_TO) say("fwd", fwd, fwd_end, c.fwd_until, STREET_TO);
    if (c.at > STREET_FROM) say("back", back, back_end, c.back_until, STREET_FROM);
    std::fflush(stdout);
    street_sheet(c, truth, all);
}

// Faces found by size: ten different faces per size, each alone on one of the backgrounds of a
// 1080p frame. The tool analyses the frame at 960 x 540 and, where the whole picture shows nobody,
// runs the tiles either on that picture ("analysed") or on the frame itself ("full"); "h264" is
// the full search on the frame after a round trip through H.264 (libx264's default quality), as
// the tool decodes it.
struct FaceCount {
    int found = 0, wrong = 0;
    double ms = 0;
};

// The faces found; a failed run of a network is said and counts as none.
std::vector<bf::Box> found_or_said(const tv::Result<std::vector<bf::Box>>& found) {
    if (found.ok()) return *found;
    std::printf("  face search: %s\n", found.error().text.c_str());
    return {};
}

std::vector<bf::Box> count_faces(bf::Detector& d, const bf::Picture& analysed,
                                 const bf::Picture* full, const cv::Rect2d& t, double px,
                                 FaceCount& n, const char* label) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<bf::Box> boxes =
        found_or_said(bf::find_faces(d, analysed, [&] { return full; }));
    n.ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    constexpr double W = 1920, H = 1080;
    bool hit = false;
    for (const bf::Box& b : boxes) {
        const cv::Rect2d r(b.x * W, b.y * H, b.w * W, b.h * H);
        const cv::Point2d c(r.x + r.width / 2, r.y + r.height / 2);
        const bool match = t.contains(c) && r.height > 0.5 * px && r.height < 2.5 * px;
        if (match)
            hit = true;
        else
            ++n.wrong;
        if (std::getenv("BF_BOXES"))
            std::printf("  %s px %.0f: %s at %.0f %.0f %.0fx%.0f (truth %.0f %.0f)\n", label, px,
                        match ? "hit" : "false", r.x, r.y, r.width, r.height, t.x, t.y);
    }
    n.found += hit;
    if (std::getenv("BF_BOXES"))
        std::printf("  %s px %.0f: %s\n", label, px, hit ? "found" : "missed");
    return boxes;
}

bf::Picture picture_of(const cv::Mat& bgr) {
    bf::Picture p;
    p.bgr = bgr;
    cv::cvtColor(bgr, p.grey, cv::COLOR_BGR2GRAY);
    return p;
}

// One tile of a face contact sheet: the face with 3 times its size around it, truth green,
// faces found red.
cv::Mat face_tile(const cv::Mat& frame, const cv::Rect2d& t, const std::vector<bf::Box>& found) {
    constexpr int SIDE = 160;
    const double side = 4 * t.height;
    const cv::Point2d origin(t.x + t.width / 2 - side / 2, t.y + t.height / 2 - side / 2);
    const double k = SIDE / side;
    cv::Mat tile;
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << k, 0, -origin.x * k, 0, k, -origin.y * k);
    cv::warpAffine(frame, tile, shift, cv::Size(SIDE, SIDE), cv::INTER_LINEAR);
    const auto draw_box = [&](const cv::Rect2d& r, const cv::Scalar& colour) {
        cv::rectangle(
            tile, cv::Rect2d((r.x - origin.x) * k, (r.y - origin.y) * k, r.width * k, r.height * k),
            colour, 1);
    };
    draw_box(t, cv::Scalar(0, 200, 0));
    for (const bf::Box& b : found)
        draw_box(cv::Rect2d(b.x * frame.cols, b.y * frame.rows, b.w * frame.cols, b.h * frame.rows),
                 cv::Scalar(0, 0, 255));
    return tile;
}

// scikit-image's subset of Labeled Faces in the Wild: 100 grey faces of 25 x 25 px, cut from
// forehead to chin, then 100 pictures without a face; float64 values 0 to 1 in a NumPy file. The
// faces only, as 8-bit pictures; none when the file is missing or not as expected.
std::vector<cv::Mat> lfw_faces() {
    std::FILE* f = std::fopen("/usr/lib/python3/dist-packages/skimage/data/lfw_subset.npy", "rb");
    if (f == nullptr) return {};
    std::vector<char> bytes;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    constexpr int COUNT = 200, SIDE = 25, FACES = 100;
    // Magic (6 bytes), version (2), header length (2, little-endian), header, data.
    if (bytes.size() < 10 || std::string(bytes.data() + 1, 5) != "NUMPY") return {};
    const std::size_t header = static_cast<unsigned char>(bytes[8]) |
                               static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8;
    const std::string dict(bytes.data() + 10, std::min(header, bytes.size() - 10));
    const std::size_t data = 10 + header;
    if (dict.find("'<f8'") == std::string::npos ||
        dict.find("(200, 25, 25)") == std::string::npos ||
        dict.find("'fortran_order': False") == std::string::npos ||
        bytes.size() < data + sizeof(double) * COUNT * SIDE * SIDE)
        return {};
    std::vector<cv::Mat> out;
    for (int i = 0; i < FACES; ++i) {
        cv::Mat values(SIDE, SIDE, CV_64F), grey;
        std::memcpy(values.data, bytes.data() + data + sizeof(double) * i * SIDE * SIDE,
                    sizeof(double) * SIDE * SIDE);
        values.convertTo(grey, CV_8U, 255);
        out.push_back(grey);
    }
    return out;
}

// One LFW face on background b turned grey (a black and white frame), its cut 1.1 times the face
// height px, edges blended over 2 px, at a place drawn from seed. truth receives the face.
cv::Mat lfw_picture(const cv::Mat& face, double px, int b, int width, int height, unsigned seed,
                    cv::Rect2d& truth) {
    cv::Mat back, grey;
    background(b, width, height).convertTo(back, CV_8UC3);
    cv::cvtColor(back, grey, cv::COLOR_BGR2GRAY);
    std::mt19937 rng(seed);
    const int side = static_cast<int>(std::lround(1.1 * px));
    std::uniform_int_distribution<int> ux(width / 10, width * 9 / 10 - side);
    std::uniform_int_distribution<int> uy(height / 10, height * 9 / 10 - side);
    const cv::Rect at(ux(rng), uy(rng), side, side);
    cv::Mat sized;
    cv::resize(face, sized, at.size(), 0, 0, side < face.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int edge = std::min({x, y, side - 1 - x, side - 1 - y});
            const double a = std::min(1.0, (edge + 0.5) / 2);
            uchar& g = grey.at<uchar>(at.y + y, at.x + x);
            g = cv::saturate_cast<uchar>(g * (1 - a) + sized.at<uchar>(y, x) * a);
        }
    truth = cv::Rect2d(at.x + (side - px) / 2, at.y + (side - px) / 2, px, px);
    cv::Mat out;
    cv::cvtColor(grey, out, cv::COLOR_GRAY2BGR);
    return out;
}

void faces_by_size() {
    tv::Result<bf::Detector> loaded = bf::load_face_detector();
    if (!loaded.ok()) {
        std::printf("face model: %s\n", loaded.error().text.c_str());
        return;
    }
    bf::Detector& d = *loaded;
    constexpr int W = 1920, H = 1080;
    std::printf(
        "\nface search on %dx%d frames analysed at %dx%d; tiles on the analysed picture "
        "or on the full frame\n",
        W, H, W / 2, H / 2);
    std::printf("%-10s %8s %6s %9s   %8s %6s %9s   %8s %6s\n", "face px", "analysed", "false",
                "ms/pic", "full", "false", "ms/pic", "h264", "false");
    std::vector<double> sizes = {16.0, 24.0, 32.0, 48.0, 96.0, 192.0};
    if (const char* only_px = std::getenv("BF_PX")) {
        sizes.clear();
        if (std::stod(only_px) > 0) sizes.push_back(std::stod(only_px));
    }
    for (const double px : sizes) {
        FaceCount a, f, v;
        std::vector<cv::Mat> frames, decodes;
        for (int i = 0; i < 10; ++i) {
            cv::Rect2d t;
            const bf::Picture full =
                picture_of(face_picture(i, px, i % BACKGROUNDS, W, H, 1000 + i, t));
            cv::Mat small;
            cv::resize(full.bgr, small, cv::Size(W / 2, H / 2), 0, 0, cv::INTER_AREA);
            const bf::Picture analysed = picture_of(small);
            count_faces(d, analysed, nullptr, t, px, a, "analysed");
            const std::vector<bf::Box> found = count_faces(d, analysed, &full, t, px, f, "full");
            const bf::Picture decoded = through_h264(
                "face-" + std::to_string(static_cast<int>(px)) + "-" + std::to_string(i) + ".mp4",
                full.bgr);
            if (!decoded.bgr.empty()) {
                cv::resize(decoded.bgr, small, cv::Size(W / 2, H / 2), 0, 0, cv::INTER_AREA);
                const std::vector<bf::Box> seen =
                    count_faces(d, picture_of(small), &decoded, t, px, v, "h264");
                decodes.push_back(face_tile(decoded.bgr, t, seen));
            }
            frames.push_back(face_tile(full.bgr, t, found));
        }
        std::printf("%-10.0f %5d/10 %6d %9.1f   %5d/10 %6d %9.1f   %5d/10 %6d\n", px, a.found,
                    a.wrong, a.ms / 10, f.found, f.wrong, f.ms / 10, v.found, v.wrong);
        // The sheet: the faces as searched on the frames (top row) and after H.264 (bottom).
        if (!sheet_dir.empty() && decodes.size() == frames.size()) {
            cv::Mat rows[2], sheet;
            cv::hconcat(frames, rows[0]);
            cv::hconcat(decodes, rows[1]);
            cv::vconcat(rows, 2, sheet);
            cv::imwrite(sheet_dir + "/faces-" + std::to_string(static_cast<int>(px)) + ".png",
                        sheet);
        }
    }
    // Faces the search was not tuned on: LFW's grey faces, one per black and white 1080p frame,
    // sharp and after H.264 (BF_LFW=N: the first N, 40 unless told).
    const std::vector<cv::Mat> lfw = lfw_faces();
    const int lfw_count =
        std::min<int>(static_cast<int>(lfw.size()),
                      std::getenv("BF_LFW") ? std::atoi(std::getenv("BF_LFW")) : 40);
    for (const double px : sizes) {
        if (px != 24 || lfw_count == 0) continue;
        FaceCount f, v;
        std::vector<cv::Mat> rows, row;
        for (int i = 0; i < lfw_count; ++i) {
            cv::Rect2d t;
            const bf::Picture full = picture_of(lfw_picture(lfw[static_cast<std::size_t>(i)], px,
                                                            i % BACKGROUNDS, W, H, 2000 + i, t));
            cv::Mat small;
            cv::resize(full.bgr, small, cv::Size(W / 2, H / 2), 0, 0, cv::INTER_AREA);
            row.push_back(
                face_tile(full.bgr, t, count_faces(d, picture_of(small), &full, t, px, f, "lfw")));
            const bf::Picture decoded = through_h264("lfw-" + std::to_string(i) + ".mp4", full.bgr);
            if (!decoded.bgr.empty()) {
                cv::resize(decoded.bgr, small, cv::Size(W / 2, H / 2), 0, 0, cv::INTER_AREA);
                row.push_back(
                    face_tile(decoded.bgr, t,
                              count_faces(d, picture_of(small), &decoded, t, px, v, "lfw h264")));
            }
            if (row.size() == 10) {
                rows.emplace_back();
                cv::hconcat(row, rows.back());
                row.clear();
            }
        }
        std::printf("LFW faces (grey), %.0f px: %d/%d, false %d; after H.264 %d/%d, false %d\n", px,
                    f.found, lfw_count, f.wrong, v.found, lfw_count, v.wrong);
        if (!sheet_dir.empty() && !rows.empty()) {
            cv::Mat sheet;
            cv::vconcat(rows, sheet);
            cv::imwrite(sheet_dir + "/faces-lfw-" + std::to_string(static_cast<int>(px)) + ".png",
                        sheet);
        }
    }
    // Pictures without a face: the backgrounds as 1080p frames (analysed at half, tiles on the
    // frame), Debian's test pictures of things each as a frame of its own size (at most 960 a
    // side, so analysed as it is), and the same pictures and a few more scaled to cover a 1080p
    // frame (tiles on the frame), sharp and after H.264. BF_BOXES=1 names the pictures with a false
    // face.
    const auto search_1080p = [&](const cv::Mat& m) {
        cv::Mat small;
        cv::resize(m, small, cv::Size(W / 2, H / 2), 0, 0, cv::INTER_AREA);
        const bf::Picture full = picture_of(m);
        return found_or_said(bf::find_faces(d, picture_of(small), [&] { return &full; }));
    };
    std::vector<cv::Mat> false_tiles;  // for the sheet: each false face, red, in 4 times its size
    const auto said = [&](const std::string& name, const std::vector<bf::Box>& found,
                          const cv::Mat& picture) {
        for (const bf::Box& b : found) {
            if (std::getenv("BF_BOXES"))
                std::printf("  no face, %s: false at %.3f %.3f %.3fx%.3f\n", name.c_str(), b.x, b.y,
                            b.w, b.h);
            const cv::Rect2d r(b.x * picture.cols, b.y * picture.rows, b.w * picture.cols,
                               b.h * picture.rows);
            if (!sheet_dir.empty()) false_tiles.push_back(face_tile(picture, r, {b}));
        }
        return static_cast<int>(found.size());
    };
    int wrong = 0, pictures = 0;
    for (int b = 0; b < BACKGROUNDS; ++b) {
        cv::Mat m;
        background(b, W, H).convertTo(m, CV_8UC3);
        wrong += said("background " + std::to_string(b), search_1080p(m), m);
        ++pictures;
    }
    const std::string sk = "/usr/lib/python3/dist-packages/skimage/data/";
    for (const char* name : {"chelsea.png", "rocket.jpg", "horse.png", "grass.png", "brick.png",
                             "hubble_deep_field.jpg", "motorcycle_right.png", "gravel.png"}) {
        const cv::Mat m = cv::imread(sk + name, cv::IMREAD_COLOR);
        if (m.empty()) continue;
        wrong += said(name, found_or_said(bf::find_faces(d, picture_of(m))), m);
        ++pictures;
    }
    std::printf("pictures without a face: %d, false faces %d\n", pictures, wrong);
    const std::string cvdata = "/usr/share/doc/opencv-doc/examples/data/";
    std::vector<std::string> more;
    for (const char* name :
         {"chelsea.png", "rocket.jpg", "horse.png", "coffee.png", "motorcycle_right.png",
          "hubble_deep_field.jpg", "retina.jpg", "ihc.png", "coins.png", "moon.png", "page.png",
          "color.png", "cell.png", "microaneurysms.png", "clock_motion.png"})
        more.push_back(sk + name);
    // Not basketball1.png (a man's face, 90 px tall at 1080p), graf3.png (cartoon faces) or
    // left01.jpg (a man behind a chessboard).
    for (const char* name : {"baboon.jpg",       "HappyFish.jpg",
                             "smarties.png",     "starry_night.jpg",
                             "squirrel_cls.jpg", "butterfly.jpg",
                             "orange.jpg",       "board.jpg",
                             "stuff.jpg",        "Blender_Suzanne1.jpg",
                             "aero3.jpg",        "graf1.png",
                             "leuvenA.jpg",      "box_in_scene.png",
                             "pic3.png",         "apple.jpg",
                             "aloeL.jpg",        "blox.jpg",
                             "chicky_512.png",   "ela_original.jpg",
                             "leuvenB.jpg",      "licenseplate_motion.jpg",
                             "pic1.png",         "pic5.png",
                             "rubberwhale1.png", "notes.png"})
        more.push_back(cvdata + name);
    // Added after the face search's thresholds were chosen, to check them: from index `held_out`
    // on, counted apart. Not scenetext01 or 03 (people in the street).
    const std::size_t held_out = more.size();
    const std::string examples = "/usr/share/doc/opencv-doc/examples/";
    for (const char* name :
         {"hfs/data/000.jpg", "hfs/data/001.jpg", "hfs/data/002.jpg", "reg/home.png",
          "data/cards.png", "text/scenetext02.jpg", "text/scenetext04.jpg", "text/scenetext05.jpg",
          "text/scenetext06.jpg", "alphamat/input_images/plant.jpg", "ximgproc/stanford.png"})
        more.push_back(examples + name);
    for (const char* name : {"text.png", "logo.png"}) more.push_back(sk + name);
    // Kept aside when the print test was chosen (on the group above, whose road sign it was made
    // for), looked at only after: mostly text, printed, on signs and on screens. Not sudoku.png (a
    // drawn face in its corner).
    const std::size_t aside = more.size();
    for (const char* name :
         {"text/scenetext_word02.jpg", "text/scenetext_word04.jpg", "data/text_defocus.jpg",
          "data/text_motion.jpg", "data/imageTextN.png", "data/imageTextR.png", "data/building.jpg",
          "data/home.jpg", "data/fruits.jpg", "data/aero1.jpg", "data/pic4.png"})
        more.push_back(examples + name);
    more.push_back(sk + "bw_text.png");
    more.push_back("/usr/share/matplotlib/mpl-data/sample_data/Minduka_Present_Blue_Pack.png");
    // Per group (0: the pictures the thresholds were chosen on, 1: added later, 2: kept aside):
    // pictures, false faces sharp and after H.264.
    int scaled[3] = {}, wrong_sharp[3] = {}, wrong_h264[3] = {};
    for (std::size_t i = 0; i < more.size(); ++i) {
        const std::string& path = more[i];
        const int group = i < held_out ? 0 : i < aside ? 1 : 2;
        const cv::Mat src = cv::imread(path, cv::IMREAD_COLOR);
        if (src.empty()) continue;
        const double k =
            std::max(static_cast<double>(W) / src.cols, static_cast<double>(H) / src.rows);
        cv::Mat big;
        cv::resize(src, big, cv::Size(), k, k, cv::INTER_CUBIC);
        const cv::Mat m = big(cv::Rect((big.cols - W) / 2, (big.rows - H) / 2, W, H)).clone();
        const std::string name = path.substr(path.rfind('/') + 1);
        wrong_sharp[group] += said(name + " 1080p", search_1080p(m), m);
        const bf::Picture decoded = through_h264("noface-" + name + ".mp4", m);
        if (!decoded.bgr.empty())
            wrong_h264[group] += said(name + " 1080p h264", search_1080p(decoded.bgr), decoded.bgr);
        ++scaled[group];
    }
    std::printf(
        "pictures without a face scaled to 1080p: %d, false faces %d sharp, %d after H.264\n",
        scaled[0], wrong_sharp[0], wrong_h264[0]);
    std::printf("added later, to check: %d, false faces %d sharp, %d after H.264\n", scaled[1],
                wrong_sharp[1], wrong_h264[1]);
    std::printf("kept aside, to check: %d, false faces %d sharp, %d after H.264\n", scaled[2],
                wrong_sharp[2], wrong_h264[2]);
    if (!false_tiles.empty()) {
        cv::Mat sheet;
        cv::hconcat(false_tiles, sheet);
        cv::imwrite(sheet_dir + "/false-faces.png", sheet);
    }
}

}  // namespace

int main(int argc, char** argv) {
    setenv("BOXFOLLOW", BOXFOLLOW_EXE, 0);
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--sheets") sheet_dir = argv[i + 1];
        if (std::string(argv[i]) == "--only") only = argv[i + 1];
        if (std::string(argv[i]) == "--lines") lines_dir = argv[i + 1];
    }
    if (!sheet_dir.empty()) std::filesystem::create_directories(sheet_dir);
    if (!lines_dir.empty()) std::filesystem::create_directories(lines_dir);
    std::vector<Case> cases = {
        {"pan-zoom", pan_zoom_scene(), 1},
        {"pan-zoom/3", pan_zoom_scene(), 3},
        {"pan-zoom/6", pan_zoom_scene(), 6},
        {"constant-size", constant_size_scene(), 1},
        {"occlusion", occlusion_scene(), 1},
        {"fast/0.04", fast_scene(), 1},
        {"fast/0.12", fast_scene(), 3},
        {"fast/0.2", fast_scene(), 5},
        {"small-behind", small_behind_scene(), 1},
        {"crossing-back", crossing_scene(false), 1},
        {"crossing-front", crossing_scene(true), 1},
        {"passing", passing_scene(), 1},
        {"vanish", vanish_scene(), 1},
        {"vanish/0.2", vanish_scene(), 5},
    };
    std::printf("%-22s %5s %6s  %5s %5s  %5s  %4s %4s  %5s %6s  %5s  %5s %5s  %6s\n", "case",
                "lines", "stop", "IoU", "min", "kept", "fcnf", "swch", "jittr", "size%", "cvis",
                "cgone", "max", "speed");
    for (const Case& c : cases)
        if (only.empty() || c.label.rfind(only, 0) == 0) run_case(c);
    bool heading = false;
    StreetTotals sum;
    std::map<std::string, std::vector<Sighting>> truth = street_truth();
    if (truth.empty())
        std::printf("cannot read %s: the street cases are not judged\n", STREET_TRUTH);
    for (const RealCase& c : real_cases())
        if (only.empty() || c.label.rfind(only, 0) == 0) {
            if (!heading)
                std::printf(
                    "\nreal footage, both ways from a seed at one-frame steps (truth by hand)\n"
                    "%-24s %-4s %5s %6s %6s %5s  %4s %5s %6s %8s %6s\n",
                    "case", "pass", "lines", "end", "until", "early", "on", "wrong", "unsure",
                    "unjudged", "switch");
            heading = true;
            run_real(c, truth[c.person], sum);
        }
    if (sum.passes > 0)
        std::printf(
            "street: %d passes; ending more than 0.25 s early: %d (%.1f s in all); wrong samples: "
            "%d; switches: %d; confident samples unjudged: %d\n",
            sum.passes, sum.early_passes, sum.early, sum.wrong, sum.switches, sum.unjudged);
    if (only.empty() || only == "faces") faces_by_size();
    return 0;
}
