// mattecut's mattes against exact truth, run by hand:
//   build/bin/mattecut_quality_bench [--mattecut PATH] [--out DIR] [--only NAME] [--env K=V]...
//                                    [--frames 1]
//
// Every clip is a composite made here from Debian-packaged pictures, so the true alpha of every
// frame is known: Grace Hopper (python-matplotlib-data) cut out by a hand-traced polygon, the
// plant of opencv-doc's alpha-matting example with its matte, over a clean plate (the per-pixel
// median of opencv-doc's pedestrian video vtest.avi), with sensor noise and H.264 compression; the
// clips are made once into the test media folder (tests/support) and reused.
// The program is run as a process on each clip (PATH may be another build of it, for a before and
// after table). Figures:
//   person IoU by subject height (0.9, 0.5, 0.3, 0.18, 0.1 of the frame; the mask above 0.5
//   against the truth above 0.5, mean over the frames), and subject mode's on the same clips;
//   subject, point, box and track IoU with a plant (not a person) beside a person and a street
//   sign, in three scenes of 12 frames (see PLANT_SCENES), with the frames whose matte lies mostly
//   on the other object or mostly off the plant (wrong), and those that take the sign's panel or
//   its post (sign, post);
//   edge ramp: pixels with alpha between 0.1 and 0.9 per pixel of true outline, feather 0 and the
//   default;
//   flicker on a static scene: mean absolute alpha change between frames in the edge band, and
//   on the pedestrian video itself the share of the foreground that changes between frames;
//   seconds per frame of each run.
// Side-by-side pictures (frame | alpha | matte over a checkerboard) go to DIR (default
// build/bench-media/quality). `--only object-MODE` runs one mode of the plant clips (subject,
// point, box or track); `--frames 1` adds the plant's IoU and picture for every frame (pictures
// at full resolution around the plant and the sign too). `--only window` instead measures, in this
// process, the point's window size on the plant-and-person clip (see window_sweep).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/video.h"
#include "prompt.h"
#include "run.h"
#include "support/media.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int FRAME_W = 1920;
constexpr int FRAME_H = 1080;
constexpr int FPS = 25;

const char* const GRACE = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
const char* const PLANT = "/usr/share/doc/opencv-doc/examples/alphamat/input_images/plant.jpg";
const char* const PLANT_MATTE =
    "/usr/share/doc/opencv-doc/examples/alphamat/output_mattes/plant_result.png";
const char* const PEDESTRIANS = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// Grace Hopper's outline in the 512 x 600 picture, traced by hand on a 2x enlargement (within
// about 2 pixels of the hat, hair and shoulders); the bottom and the right shoulder are cut by the
// picture's edges.
const std::vector<cv::Point> GRACE_OUTLINE = {
    {10, 600},  {12, 550},  {17, 500},  {25, 450},  {33, 420},  {45, 395},  {60, 380},  {90, 365},
    {130, 350}, {165, 340}, {195, 318}, {185, 300}, {165, 275}, {155, 245}, {150, 210}, {152, 175},
    {152, 145}, {155, 110}, {160, 92},  {170, 86},  {174, 82},  {177, 65},  {185, 53},  {197, 47},
    {217, 42},  {224, 37},  {232, 28},  {250, 24},  {275, 24},  {295, 28},  {302, 37},  {310, 42},
    {330, 47},  {342, 55},  {350, 67},  {352, 80},  {365, 89},  {372, 100}, {375, 130}, {372, 165},
    {374, 180}, {377, 220}, {375, 260}, {365, 285}, {350, 300}, {337, 310}, {340, 320}, {370, 335},
    {400, 347}, {430, 360}, {460, 375}, {485, 387}, {500, 405}, {507, 430}, {512, 440}, {512, 600}};

// The middle of the plant's pot in plant.jpg (500 x 333).
const cv::Point2d POT(275, 270);

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A cut-out: colour (BGR) and alpha (CV_32F, 0..1) of the same size.
struct Cutout {
    cv::Mat bgr;
    cv::Mat alpha;
};

Cutout grace() {
    Cutout c;
    c.bgr = cv::imread(GRACE, cv::IMREAD_COLOR);
    if (c.bgr.empty()) return c;
    // Drawn at 8x and averaged down: an anti-aliased outline.
    constexpr int S = 8;
    cv::Mat big(c.bgr.rows * S, c.bgr.cols * S, CV_8U, cv::Scalar(0));
    std::vector<cv::Point> scaled;
    for (const cv::Point& p : GRACE_OUTLINE) scaled.emplace_back(p.x * S, p.y * S);
    cv::fillPoly(big, std::vector<std::vector<cv::Point>>{scaled}, cv::Scalar(255));
    cv::resize(big, c.alpha, c.bgr.size(), 0, 0, cv::INTER_AREA);
    c.alpha.convertTo(c.alpha, CV_32F, 1 / 255.0);
    return c;
}

Cutout plant() {
    Cutout c;
    c.bgr = cv::imread(PLANT, cv::IMREAD_COLOR);
    const cv::Mat matte = cv::imread(PLANT_MATTE, cv::IMREAD_GRAYSCALE);
    if (c.bgr.empty() || matte.size() != c.bgr.size()) return {};
    matte.convertTo(c.alpha, CV_32F, 1 / 255.0);
    return c;
}

// The clean plate: the per-pixel median of 41 frames spread over the pedestrian video, its middle
// 16:9 band scaled to 1920 x 1080.
cv::Mat plate() {
    cv::VideoCapture video(PEDESTRIANS);
    std::vector<cv::Mat> frames;
    cv::Mat f;
    for (int i = 0; video.read(f); ++i) {
        if (i % 19 == 0) frames.push_back(f.clone());
    }
    if (frames.empty()) return {};
    cv::Mat out(frames[0].size(), CV_8UC3);
    std::vector<std::uint8_t> v(frames.size());
    for (int r = 0; r < out.rows; ++r) {
        for (int k = 0; k < out.cols * 3; ++k) {
            for (std::size_t i = 0; i < frames.size(); ++i)
                v[i] = frames[i].ptr<std::uint8_t>(r)[k];
            std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
            out.ptr<std::uint8_t>(r)[k] = v[v.size() / 2];
        }
    }
    const int band = out.cols * 9 / 16;
    cv::Mat scaled;
    cv::resize(out(cv::Rect(0, (out.rows - band) / 2, out.cols, band)), scaled, {FRAME_W, FRAME_H},
               0, 0, cv::INTER_CUBIC);
    return scaled;
}

// One placed cut-out: scaled to `height` pixels, its top-left corner at (x, y) (may lie partly
// outside the frame).
struct Placement {
    const Cutout* cut = nullptr;
    double height = 0;
    double x = 0;
    double y = 0;
};

// Composites the placements over the plate, in order; the alpha of each one, at frame size.
cv::Mat composite(const cv::Mat& plate_bgr, const std::vector<Placement>& items,
                  std::vector<cv::Mat>& alphas) {
    cv::Mat acc;
    plate_bgr.convertTo(acc, CV_32FC3);
    alphas.clear();
    for (const Placement& p : items) {
        const double s = p.height / p.cut->bgr.rows;
        // Warp the cut-out into the frame (sub-pixel position, area-like filtering when shrinking).
        cv::Mat src_bgr, src_a;
        cv::Mat m = (cv::Mat_<double>(2, 3) << s, 0, p.x, 0, s, p.y);
        cv::Mat small_bgr = p.cut->bgr, small_a = p.cut->alpha;
        if (s < 0.5) {  // pre-shrink so that the warp's bilinear taps do not alias
            const double pre = s * 2;
            cv::resize(p.cut->bgr, small_bgr, cv::Size(), pre, pre, cv::INTER_AREA);
            cv::resize(p.cut->alpha, small_a, small_bgr.size(), 0, 0, cv::INTER_AREA);
            m.at<double>(0, 0) = m.at<double>(1, 1) = s / pre;
        }
        cv::Mat fg, a;
        cv::warpAffine(small_bgr, fg, m, {FRAME_W, FRAME_H}, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::warpAffine(small_a, a, m, {FRAME_W, FRAME_H}, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::Mat fgf, a3;
        fg.convertTo(fgf, CV_32FC3);
        cv::cvtColor(a, a3, cv::COLOR_GRAY2BGR);
        acc = acc.mul(cv::Scalar::all(1) - a3) + fgf.mul(a3);
        for (cv::Mat& earlier : alphas) earlier = earlier.mul(1 - a);  // hidden behind this one
        alphas.push_back(a);
    }
    cv::Mat out;
    acc.convertTo(out, CV_8UC3);
    return out;
}

// The person `height` pixels tall, bottom-anchored, walking right 6 px per frame from a little
// left of the middle: the left edge on frame i.
double walk_x(const Cutout& person, double height, int i) {
    return FRAME_W * 0.45 - height * person.bgr.cols / person.bgr.rows / 2 + 6.0 * i;
}

// n frames of that walk over the plate; truth receives each frame's true alpha.
std::vector<cv::Mat> walking(const Cutout& person, const cv::Mat& plate_bgr, double height, int n,
                             std::vector<cv::Mat>& truth) {
    std::vector<cv::Mat> frames;
    truth.clear();
    for (int i = 0; i < n; ++i) {
        std::vector<cv::Mat> alphas;
        frames.push_back(composite(
            plate_bgr, {{&person, height, walk_x(person, height, i), FRAME_H - height}}, alphas));
        truth.push_back(alphas[0]);
    }
    return frames;
}

// Bump when a clip's frames are drawn otherwise: the clips are cached under it.
const std::string CLIPS_VERSION = "quality-1";

// The frames (with sensor noise, sigma 2 levels, its own for each frame) as H.264 (CRF 18) at
// 25 fps in the test media folder, made once; empty when ffmpeg fails.
std::string encode(const std::vector<cv::Mat>& frames, const std::string& name) {
    const tv::test::RawSpec spec{FRAME_W, FRAME_H, FPS, static_cast<int>(frames.size())};
    return tv::test::make_clip_from_frames(
        name, spec,
        [&frames](int n, std::uint8_t* rgb) {
            const cv::Mat& f = frames[static_cast<std::size_t>(n)];
            cv::Mat noise(f.size(), CV_16SC3);
            cv::RNG(7 + static_cast<std::uint64_t>(n)).fill(noise, cv::RNG::NORMAL, 0, 2);
            cv::Mat noisy;
            cv::add(f, noise, noisy, cv::noArray(), CV_8UC3);
            cv::Mat out(FRAME_H, FRAME_W, CV_8UC3, rgb);
            cv::cvtColor(noisy, out, cv::COLOR_BGR2RGB);
        },
        {"-c:v", "libx264", "-preset", "fast", "-crf", "18", "-pix_fmt", "yuv420p"}, CLIPS_VERSION);
}

// The PNG files of a stream written back to back, each decoded as BGRA.
std::vector<cv::Mat> split_pngs(const std::string& bytes) {
    std::vector<cv::Mat> out;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::size_t p = at + 8;
        bool end = false;
        while (!end && p + 12 <= bytes.size()) {
            const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + p);
            const std::size_t len = (std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
            end = std::memcmp(b + 4, "IEND", 4) == 0;
            p += 12 + len;
        }
        if (!end) break;
        const std::vector<uchar> file(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(p));
        out.push_back(cv::imdecode(file, cv::IMREAD_UNCHANGED));
        at = p;
    }
    return out;
}

struct Result {
    std::vector<cv::Mat> alphas;  // CV_8U per frame
    double seconds_per_frame = 0;
    int status = -1;
};

std::string g_mattecut;
bool g_frames = false;       // --frames 1: the plant's per-frame IoU and a picture of every frame
tv::test::EnvChanges g_env;  // settings for every run (--env K=V), such as TV_PERSON_SIZE=768

// Runs mattecut on the whole clip and collects the alpha of every PNG.
Result run_mattecut(const std::string& clip, const std::string& select, const std::string& opts) {
    Result res;
    const double t0 = now();
    const tv::test::ProgramRun run =
        tv::test::run_program({g_mattecut, clip, "0", "1e9", select, opts}, "", g_env);
    const double seconds = now() - t0;
    res.status = run.status;
    for (const cv::Mat& png : split_pngs(run.out)) {
        if (png.empty() || png.channels() != 4) continue;
        cv::Mat a;
        cv::extractChannel(png, a, 3);
        res.alphas.push_back(a);
    }
    if (!res.alphas.empty()) res.seconds_per_frame = seconds / res.alphas.size();
    return res;
}

double iou(const cv::Mat& alpha8, const cv::Mat& truth) {
    const cv::Mat a = alpha8 >= 128, t = truth >= 0.5f;
    const double uni = cv::countNonZero(a | t);
    return uni > 0 ? cv::countNonZero(a & t) / uni : 1.0;
}

// Share of the matte's area (alpha >= 0.5) lying on the true object.
double on_object(const cv::Mat& alpha8, const cv::Mat& truth) {
    const cv::Mat a = alpha8 >= 128;
    const double n = cv::countNonZero(a);
    return n > 0 ? cv::countNonZero(a & (truth >= 0.5f)) / n : 0.0;
}

// The plant beside a person: the plant plant_h of the frame's height, standing at 0.9 of it, its
// left edge at plant_x of the frame's width and moving plant_dx pixels a frame; the person 0.7 of
// the height at person_x, moving person_dx. The street sign on its post (SIGN_PANEL, SIGN_POST)
// stands beside the plant in each: a, the first scene (the only one before the others were added);
// b, a smaller plant whose leaves pass in front of the post, the panel just above them; c, the
// plant right of the sign moving towards it, the person on the left.
struct PlantScene {
    const char* name;
    const char* clip;
    double plant_h, plant_x, plant_dx, person_x, person_dx;
};
constexpr int SCENE_FRAMES = 12;
const PlantScene PLANT_SCENES[] = {
    {"a", "q-object.mp4", 0.55, 0.08, 5, 0.62, -4},
    {"b", "q-object-b.mp4", 0.45, 0.17, 5, 0.66, -4},
    {"c", "q-object-c.mp4", 0.50, 0.56, -5, 0.10, 4},
};

// The street sign of the plate, in frame pixels (read off the plate at 3x): its teal panel and the
// post below it down to the lawn.
const cv::Rect SIGN_PANEL(1033, 329, 76, 97);
const cv::Rect SIGN_POST(1068, 432, 24, 365);

// Share of the part of `box` lying at least CLEAR pixels from both placed objects that the matte
// (alpha >= 0.5) takes; a frame with TAKEN or more has taken the sign (or its post). The clearance
// keeps the leaves' soft edge, and the post seen between leaves, out of the count.
constexpr double TAKEN = 0.1;
constexpr int CLEAR = 16;
double taken(const cv::Mat& alpha8, const cv::Mat& plant_truth, const cv::Mat& person_truth,
             cv::Rect box) {
    const cv::Rect around =
        cv::Rect(box.x - CLEAR, box.y - CLEAR, box.width + 2 * CLEAR, box.height + 2 * CLEAR) &
        cv::Rect({}, alpha8.size());
    cv::Mat near;
    cv::dilate((plant_truth(around) >= 0.5f) | (person_truth(around) >= 0.5f), near,
               cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * CLEAR + 1, 2 * CLEAR + 1}));
    const cv::Mat free = near(box - around.tl()) == 0;
    const double n = cv::countNonZero(free);
    return n > 0 ? cv::countNonZero((alpha8(box) >= 128) & free) / n : 0.0;
}

// One mode's figures on the plant: over one scene, or summed over all of them.
struct Tally {
    double sum = 0, low = 1, seconds = 0;
    int frames = 0, wrong = 0, sign = 0, post = 0;
    bool failed = false;
};

void print_tally(const std::string& mode, const std::string& scene, const Tally& t) {
    const double n = t.frames > 0 ? t.frames : 1;
    std::printf("%-8s %-6s %8.3f %8.3f %7d %6d %6d %10.3f%s\n", mode.c_str(), scene.c_str(),
                t.sum / n, t.frames > 0 ? t.low : 0.0, t.wrong, t.sign, t.post, t.seconds / n,
                t.failed ? "  (FAILED)" : "");
}

// The true outline's pixels away from the frame's border, and the band of `radius` around it.
cv::Mat outline(const cv::Mat& truth) {
    cv::Mat t = truth >= 0.5f, inner;
    cv::erode(t, inner, cv::Mat());
    cv::Mat edge = t & ~inner;
    edge.row(0).setTo(0);
    edge.row(edge.rows - 1).setTo(0);
    edge.col(0).setTo(0);
    edge.col(edge.cols - 1).setTo(0);
    return edge;
}

cv::Mat band(const cv::Mat& edge, int radius) {
    cv::Mat b;
    cv::dilate(edge, b,
               cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * radius + 1, 2 * radius + 1}));
    return b;
}

// Soft pixels (alpha 0.1..0.9) in the band around the outline, per outline pixel.
double ramp(const cv::Mat& alpha8, const cv::Mat& truth) {
    const cv::Mat edge = outline(truth);
    const double length = cv::countNonZero(edge);
    if (length == 0) return 0;
    const cv::Mat soft = (alpha8 >= 26) & (alpha8 <= 229) & band(edge, 12);
    return cv::countNonZero(soft) / length;
}

// frame | alpha | the matte over a checkerboard, each scaled to 640 x 360.
void side_by_side(const cv::Mat& frame_bgr, const cv::Mat& alpha8, const std::string& path) {
    const cv::Size cell(640, 360);
    cv::Mat f, a, checker(FRAME_H, FRAME_W, CV_8UC3);
    for (int r = 0; r < FRAME_H; ++r) {
        for (int k = 0; k < FRAME_W; ++k) {
            const bool dark = ((r / 24) + (k / 24)) % 2 == 0;
            checker.at<cv::Vec3b>(r, k) = dark ? cv::Vec3b(90, 90, 90) : cv::Vec3b(200, 200, 200);
        }
    }
    cv::Mat af, a3, over;
    alpha8.convertTo(af, CV_32F, 1 / 255.0);
    cv::cvtColor(af, a3, cv::COLOR_GRAY2BGR);
    cv::Mat ff, cf;
    frame_bgr.convertTo(ff, CV_32FC3);
    checker.convertTo(cf, CV_32FC3);
    cv::Mat mix = ff.mul(a3) + cf.mul(cv::Scalar::all(1) - a3);
    mix.convertTo(over, CV_8UC3);
    cv::Mat alpha_bgr;
    cv::cvtColor(alpha8, alpha_bgr, cv::COLOR_GRAY2BGR);
    std::vector<cv::Mat> panels(3);
    cv::resize(frame_bgr, panels[0], cell, 0, 0, cv::INTER_AREA);
    cv::resize(alpha_bgr, panels[1], cell, 0, 0, cv::INTER_AREA);
    cv::resize(over, panels[2], cell, 0, 0, cv::INTER_AREA);
    cv::Mat row;
    cv::hconcat(panels, row);
    cv::imwrite(path, row);
}

// A crop of the three panels at full resolution around a rectangle (for edges).
void side_by_side_crop(const cv::Mat& frame_bgr, const cv::Mat& alpha8, cv::Rect r,
                       const std::string& path) {
    r &= cv::Rect(0, 0, FRAME_W, FRAME_H);
    cv::Mat checker(r.size(), CV_8UC3);
    for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
            const bool dark = ((y / 12) + (x / 12)) % 2 == 0;
            checker.at<cv::Vec3b>(y, x) = dark ? cv::Vec3b(90, 90, 90) : cv::Vec3b(200, 200, 200);
        }
    }
    cv::Mat af, a3, ff, cf, over, alpha_bgr;
    alpha8(r).convertTo(af, CV_32F, 1 / 255.0);
    cv::cvtColor(af, a3, cv::COLOR_GRAY2BGR);
    frame_bgr(r).convertTo(ff, CV_32FC3);
    checker.convertTo(cf, CV_32FC3);
    cv::Mat mix = ff.mul(a3) + cf.mul(cv::Scalar::all(1) - a3);
    mix.convertTo(over, CV_8UC3);
    cv::cvtColor(alpha8(r), alpha_bgr, cv::COLOR_GRAY2BGR);
    cv::Mat row;
    cv::hconcat(std::vector<cv::Mat>{frame_bgr(r), alpha_bgr, over}, row);
    cv::imwrite(path, row);
}

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.4f", v);
    return b;
}

// The point's window (POINT_BOX), measured in this process: for each size, the IoU of the matte a
// point gives (the crop's refined map brought to the frame as a run does) on every frame,
// for a point on the plant's pot and on the person's chest.
struct WindowCase {
    tv::mattecut::Point at;
    cv::Mat truth;
};
template <typename CaseOf>
void window_sweep(const std::string& clip, int frames, CaseOf case_of) {
    const tv::Result<int> size = tv::mattecut::isnet_size_setting(std::getenv("TV_ISNET_SIZE"));
    const tv::Result<tv::mattecut::InstanceSource> src =
        size.ok() ? tv::mattecut::load_instances(*size)
                  : tv::Result<tv::mattecut::InstanceSource>(size.error());
    if (!src.ok()) {
        std::printf("window: %s\n", src.error().text.c_str());
        return;
    }
    std::vector<std::vector<std::uint8_t>> pictures;
    int w = 0, h = 0;
    if (tv::Result<tv::RangeReaderPtr> r = tv::open_range(clip, 0, 1e9); r.ok()) {
        for (int i = 0; i < frames; ++i) {
            const tv::Result<std::optional<tv::FrameView>> f = tv::next_frame(**r);
            if (!f.ok() || !*f) break;
            w = (*f)->width;
            h = (*f)->height;
            std::vector<std::uint8_t> copy(static_cast<std::size_t>(4 * w) * h);
            for (int y = 0; y < h; ++y) {
                std::memcpy(copy.data() + static_cast<std::size_t>(4 * w) * y,
                            (*f)->data + static_cast<std::size_t>((*f)->stride) * y,
                            4 * static_cast<std::size_t>(w));
            }
            pictures.push_back(std::move(copy));
        }
    }
    std::printf("\n== the point's window (share of the shorter side), %zu frames ==\n",
                pictures.size());
    std::printf("%8s %10s %10s %10s %10s %10s\n", "window", "plant IoU", "min", "person IoU", "min",
                "s/point");
    tv::Select select;
    select.kind = "point";
    for (const double window : {0.5, 0.7, 0.85, 1.0, 1.2}) {
        double sums[2] = {0, 0}, lows[2] = {1, 1}, seconds = 0;
        int n = 0;
        for (std::size_t i = 0; i < pictures.size(); ++i, ++n) {
            const tv::FrameView view{pictures[i].data(), w, h, 4 * w, 0.0};
            for (int k = 0; k < 2; ++k) {
                const WindowCase c = case_of(static_cast<int>(i), k == 1);
                const double t0 = now();
                const std::optional<tv::mattecut::PromptMask> m =
                    tv::mattecut::prompt_mask(*src, view, select, c.at, window);
                cv::Mat alpha(h, w, CV_8U, cv::Scalar(0));
                if (m && !m->map.empty()) {
                    tv::mattecut::MaskWork work;
                    work.map = m->map;
                    work.area = m->area;
                    const tv::FrameView part{
                        view.data + static_cast<std::ptrdiff_t>(m->area.y) * view.stride +
                            4 * m->area.x,
                        m->area.width, m->area.height, view.stride, 0.0};
                    work.guide = tv::mattecut::make_guide(part, work.map.size());
                    if (const tv::mattecut::RawMask raw = tv::mattecut::finish_mask(work, w, h))
                        alpha = *raw;
                }
                seconds += now() - t0;
                const double v = iou(alpha, c.truth);
                sums[k] += v;
                lows[k] = std::min(lows[k], v);
            }
        }
        std::printf("%8.2f %10.3f %10.3f %10.3f %10.3f %10.3f\n", window, n ? sums[0] / n : 0.0,
                    lows[0], n ? sums[1] / n : 0.0, lows[1], n ? seconds / (2 * n) : 0.0);
        std::fflush(stdout);
    }
}

bool wanted(const std::string& only, const std::string& name) {
    return only.empty() || name.find(only) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    g_mattecut = (bin / "mattecut").string();
    fs::path out = bin.parent_path() / "bench-media" / "quality";
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--mattecut") g_mattecut = argv[i + 1];
        if (k == "--out") out = argv[i + 1];
        if (k == "--only") only = argv[i + 1];
        if (k == "--frames") g_frames = std::string(argv[i + 1]) == "1";
        if (k == "--env") {
            const std::string kv = argv[i + 1];
            const std::size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "--env takes NAME=VALUE, not %s\n", kv.c_str());
                return 2;
            }
            g_env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    fs::create_directories(out);

    const Cutout person = grace(), object = plant();
    const cv::Mat background = plate();
    if (person.bgr.empty() || object.bgr.empty() || background.empty()) {
        std::fprintf(stderr, "missing media (matplotlib sample data, opencv-doc)\n");
        return 1;
    }
    std::printf("mattecut: %s\n", g_mattecut.c_str());
    for (const auto& [name, value] : g_env)
        std::printf("with %s=%s\n", name.c_str(), value->c_str());

    // Person at each height, bottom-anchored, walking right 6 px per frame for 16 frames.
    if (wanted(only, "person")) {
        std::printf("\n== person mode: IoU by subject height (1920x1080, 16 frames) ==\n");
        std::printf("%8s %8s %8s %8s %10s\n", "height", "IoU", "min IoU", "ramp px", "s/frame");
        for (const double h : {0.9, 0.5, 0.3, 0.18, 0.1}) {
            std::vector<cv::Mat> truth;
            const std::vector<cv::Mat> frames = walking(person, background, h * FRAME_H, 16, truth);
            const std::string clip = encode(frames, "q-person-" + num(h) + ".mp4");
            if (clip.empty()) return 1;
            const Result r = run_mattecut(clip, R"({"kind":"person"})", "{}");
            double sum = 0, low = 1, rsum = 0;
            const std::size_t n = std::min(r.alphas.size(), truth.size());
            for (std::size_t i = 0; i < n; ++i) {
                const double v = iou(r.alphas[i], truth[i]);
                sum += v;
                low = std::min(low, v);
                rsum += ramp(r.alphas[i], truth[i]);
            }
            std::printf("%8.2f %8.3f %8.3f %8.2f %10.3f%s\n", h, n ? sum / n : 0.0, n ? low : 0.0,
                        n ? rsum / n : 0.0, r.seconds_per_frame,
                        r.status == 0 && n == truth.size() ? "" : "  (FAILED)");
            if (n > 0) {
                side_by_side(frames[n / 2], r.alphas[n / 2],
                             (out / ("person-" + num(h) + ".png")).string());
            }
            std::fflush(stdout);
        }
    }

    // Subject mode on the same clips: the person is the only object placed, so anything else the
    // matte takes (a street sign, a post, a parked car) counts against it.
    if (wanted(only, "lone")) {
        std::printf(
            "\n== subject mode on a person alone: IoU by height (1920x1080, 16 frames) ==\n");
        std::printf("%8s %8s %8s %10s\n", "height", "IoU", "min IoU", "s/frame");
        for (const double h : {0.9, 0.5, 0.3, 0.18}) {
            std::vector<cv::Mat> truth;
            const std::vector<cv::Mat> frames = walking(person, background, h * FRAME_H, 16, truth);
            const std::string clip = encode(frames, "q-person-" + num(h) + ".mp4");
            if (clip.empty()) return 1;
            const Result r = run_mattecut(clip, R"({"kind":"subject"})", "{}");
            double sum = 0, low = 1;
            const std::size_t n = std::min(r.alphas.size(), truth.size());
            for (std::size_t i = 0; i < n; ++i) {
                const double v = iou(r.alphas[i], truth[i]);
                sum += v;
                low = std::min(low, v);
            }
            std::printf("%8.2f %8.3f %8.3f %10.3f%s\n", h, n ? sum / n : 0.0, n ? low : 0.0,
                        r.seconds_per_frame,
                        r.status == 0 && n == truth.size() ? "" : "  (FAILED)");
            if (n > 0) {
                side_by_side(frames[n / 2], r.alphas[n / 2],
                             (out / ("lone-subject-" + num(h) + ".png")).string());
            }
            std::fflush(stdout);
        }
    }

    // The edge: feather 0 and the default on the person at half height, and a full-resolution
    // crop of the hat and shoulder.
    if (wanted(only, "edge")) {
        const double ph = 0.5 * FRAME_H, pw = ph * person.bgr.cols / person.bgr.rows;
        std::vector<cv::Mat> truth;
        const std::vector<cv::Mat> frames = walking(person, background, ph, 6, truth);
        const std::string clip = encode(frames, "q-edge.mp4");
        if (clip.empty()) return 1;
        std::printf("\n== edge ramp (person at 0.5 height; soft pixels per outline pixel) ==\n");
        for (const char* opts : {R"({"feather":0})", "{}"}) {
            for (const char* select : {R"({"kind":"person"})", R"({"kind":"subject"})"}) {
                const Result r = run_mattecut(clip, select, opts);
                double rsum = 0, isum = 0;
                const std::size_t n = std::min(r.alphas.size(), truth.size());
                for (std::size_t i = 0; i < n; ++i) {
                    rsum += ramp(r.alphas[i], truth[i]);
                    isum += iou(r.alphas[i], truth[i]);
                }
                std::printf("%-22s %-16s ramp %6.2f px   IoU %.3f%s\n", select, opts,
                            n ? rsum / n : 0.0, n ? isum / n : 0.0,
                            r.status == 0 && n == truth.size() ? "" : "  (FAILED)");
                if (n > 0) {
                    const std::string tag = std::string(select).find("person") != std::string::npos
                                                ? "person"
                                                : "subject";
                    const std::string f = std::string(opts) == "{}" ? "default" : "feather0";
                    const int x0 = static_cast<int>(walk_x(person, ph, static_cast<int>(n / 2)));
                    side_by_side_crop(
                        frames[n / 2], r.alphas[n / 2],
                        cv::Rect(x0 + static_cast<int>(pw * 0.25),
                                 FRAME_H - static_cast<int>(ph) - 10, static_cast<int>(pw * 0.5),
                                 static_cast<int>(ph * 0.35)),
                        (out / ("edge-" + tag + "-" + f + ".png")).string());
                }
                std::fflush(stdout);
            }
        }
    }

    // The plant beside a person: subject, point, box and track, in each scene.
    if (wanted(only, "object") || only.starts_with("object-") || only == "window") {
        const double person_h = 0.7 * FRAME_H;
        struct Mode {
            std::string name;
            bool all;  // the truth is both objects
        };
        const std::vector<Mode> modes = {
            {"subject", true}, {"point", false}, {"box", false}, {"track", false}};
        // Figures per mode, over every scene's frames.
        std::vector<Tally> totals(modes.size());
        std::printf("\n== the plant (not a person) beside a person, %zu scenes of %d frames ==\n",
                    std::size(PLANT_SCENES), SCENE_FRAMES);
        std::printf("%-8s %-6s %8s %8s %7s %6s %6s %10s\n", "mode", "scene", "IoU", "min IoU",
                    "wrong", "sign", "post", "s/frame");
        for (const PlantScene& scene : PLANT_SCENES) {
            const double plant_h = scene.plant_h * FRAME_H;
            const double scale = plant_h / object.bgr.rows;
            const double py = FRAME_H * 0.9 - plant_h;
            const auto plant_x = [&](int i) {
                return FRAME_W * scene.plant_x + scene.plant_dx * i;
            };
            const auto person_x = [&](int i) {
                return FRAME_W * scene.person_x + scene.person_dx * i;
            };
            std::vector<cv::Mat> frames, plant_truth, person_truth;
            std::string track = "[";
            for (int i = 0; i < SCENE_FRAMES; ++i) {
                std::vector<cv::Mat> alphas;
                frames.push_back(composite(background,
                                           {{&object, plant_h, plant_x(i), py},
                                            {&person, person_h, person_x(i), FRAME_H - person_h}},
                                           alphas));
                plant_truth.push_back(alphas[0]);
                person_truth.push_back(alphas[1]);
                // The pot's centre: plainly on the plant (its alpha centroid lies on the clothes
                // peg).
                const double t = static_cast<double>(i) / FPS;
                track += (i ? "," : "") + std::string("{\"t\":") + num(t) +
                         ",\"x\":" + num((plant_x(i) + POT.x * scale) / FRAME_W) +
                         ",\"y\":" + num((py + POT.y * scale) / FRAME_H) + "}";
            }
            track += "]";
            const std::string clip = encode(frames, scene.clip);
            if (clip.empty()) return 1;
            const double cx = (plant_x(0) + POT.x * scale) / FRAME_W;
            const double cy = (py + POT.y * scale) / FRAME_H;
            const cv::Rect bb = cv::boundingRect(plant_truth[SCENE_FRAMES / 2] >= 0.5f);
            if (only == "window") {
                // The chest of the person, in the picture's pixels; the first scene only.
                const double sp = person_h / person.bgr.rows;
                window_sweep(clip, SCENE_FRAMES, [&](int i, bool on_person) {
                    if (on_person) {
                        return WindowCase{{(person_x(i) + 260 * sp) / FRAME_W,
                                           (FRAME_H - person_h + 480 * sp) / FRAME_H},
                                          person_truth[static_cast<std::size_t>(i)]};
                    }
                    return WindowCase{{(plant_x(i) + POT.x * scale) / FRAME_W, cy},
                                      plant_truth[static_cast<std::size_t>(i)]};
                });
                return 0;
            }
            for (std::size_t m = 0; m < modes.size(); ++m) {
                const Mode& mode = modes[m];
                if (!wanted(only, "object-" + mode.name)) continue;
                std::string select = R"({"kind":"subject"})", opts = "{}";
                if (mode.name == "point") {
                    select = R"({"kind":"point","x":)" + num(cx) + R"(,"y":)" + num(cy) + "}";
                } else if (mode.name == "box") {
                    select = R"({"kind":"box","x":)" + num(static_cast<double>(bb.x) / FRAME_W) +
                             R"(,"y":)" + num(static_cast<double>(bb.y) / FRAME_H) + R"(,"w":)" +
                             num(static_cast<double>(bb.width) / FRAME_W) + R"(,"h":)" +
                             num(static_cast<double>(bb.height) / FRAME_H) + "}";
                } else if (mode.name == "track") {
                    select = R"({"kind":"point"})";
                    opts = R"({"track":)" + track + "}";
                }
                const Result r = run_mattecut(clip, select, opts);
                const std::size_t n = std::min<std::size_t>(r.alphas.size(), SCENE_FRAMES);
                Tally here;
                here.failed = r.status != 0 || n != static_cast<std::size_t>(SCENE_FRAMES);
                here.seconds = r.seconds_per_frame * static_cast<double>(n);
                for (std::size_t i = 0; i < n; ++i) {
                    cv::Mat t = plant_truth[i];
                    if (mode.all) {
                        t = cv::Mat();  // a new picture: max into t would change the plant's truth
                        cv::max(plant_truth[i], person_truth[i], t);
                    }
                    const double v = iou(r.alphas[i], t);
                    here.sum += v;
                    here.low = std::min(here.low, v);
                    ++here.frames;
                    const double sign = taken(r.alphas[i], plant_truth[i], person_truth[i],
                                              SIGN_PANEL),
                                 post =
                                     taken(r.alphas[i], plant_truth[i], person_truth[i], SIGN_POST);
                    here.sign += sign >= TAKEN;
                    here.post += post >= TAKEN;
                    // Wrong object: most of the matte lies on the person, or nothing of the plant.
                    const bool wrong =
                        !mode.all && (on_object(r.alphas[i], person_truth[i]) > 0.5 ||
                                      on_object(r.alphas[i], plant_truth[i]) < 0.5);
                    here.wrong += wrong;
                    if (g_frames) {
                        const std::string stem =
                            "object-" + mode.name + "-" + scene.name + "-" + std::to_string(i);
                        std::printf("  %s frame %2zu IoU %.3f  sign %.2f  post %.2f%s\n",
                                    scene.name, i, v, sign, post, wrong ? "  wrong" : "");
                        side_by_side(frames[i], r.alphas[i], (out / (stem + ".png")).string());
                        const cv::Rect around =
                            cv::boundingRect(plant_truth[i] >= 0.5f) | SIGN_PANEL | SIGN_POST;
                        side_by_side_crop(frames[i], r.alphas[i],
                                          cv::Rect(around.x - 60, around.y - 60, around.width + 120,
                                                   around.height + 120),
                                          (out / (stem + "-crop.png")).string());
                    }
                }
                print_tally(mode.name, scene.name, here);
                if (n > 0) {
                    side_by_side(
                        frames[n / 2], r.alphas[n / 2],
                        (out / ("object-" + mode.name + "-" + scene.name + ".png")).string());
                }
                Tally& all = totals[m];
                all.sum += here.sum;
                all.low = std::min(all.low, here.low);
                all.seconds += here.seconds;
                all.frames += here.frames;
                all.wrong += here.wrong;
                all.sign += here.sign;
                all.post += here.post;
                all.failed = all.failed || here.failed;
                std::fflush(stdout);
            }
        }
        for (std::size_t m = 0; m < modes.size(); ++m) {
            if (totals[m].frames > 0) print_tally(modes[m].name, "all", totals[m]);
        }
    }

    // Flicker: the person standing still at half height for 25 frames, noise and compression
    // differing per frame.
    if (wanted(only, "flicker")) {
        std::vector<cv::Mat> alphas;
        const std::vector<cv::Mat> frames(25,
                                          walking(person, background, 0.5 * FRAME_H, 1, alphas)[0]);
        const std::string clip = encode(frames, "q-still.mp4");
        if (clip.empty()) return 1;
        const cv::Mat edge_band = band(outline(alphas[0]), 8);
        std::printf("\n== flicker, static scene (mean |alpha change| in the edge band, 0..1) ==\n");
        for (const char* select : {R"({"kind":"person"})"}) {
            const Result r = run_mattecut(clip, select, "{}");
            double sum = 0;
            for (std::size_t i = 1; i < r.alphas.size(); ++i) {
                cv::Mat d;
                cv::absdiff(r.alphas[i], r.alphas[i - 1], d);
                sum += cv::mean(d, edge_band)[0] / 255.0;
            }
            std::printf("%-22s %.4f\n", select,
                        r.alphas.size() > 1 ? sum / (r.alphas.size() - 1) : 0.0);
        }
        // The pedestrians: share of the foreground (alpha >= 0.5) that changes between frames.
        const std::string ped = tv::test::make_clip(
            "q-pedestrians.mp4", {"-i", PEDESTRIANS, "-frames:v", "60", "-c:v", "libx264", "-crf",
                                  "18", "-pix_fmt", "yuv420p"});
        if (ped.empty()) return 1;
        const Result r = run_mattecut(ped, R"({"kind":"person"})", "{}");
        double sum = 0;
        for (std::size_t i = 1; i < r.alphas.size(); ++i) {
            const cv::Mat a = r.alphas[i] >= 128, b = r.alphas[i - 1] >= 128;
            const double uni = cv::countNonZero(a | b);
            sum += uni > 0 ? cv::countNonZero(a ^ b) / uni : 0.0;
        }
        std::printf("pedestrians (vtest.avi, person mode): changed share of the foreground %.3f\n",
                    r.alphas.size() > 1 ? sum / (r.alphas.size() - 1) : 0.0);
        if (r.alphas.size() > 30) {
            cv::VideoCapture v(ped);
            cv::Mat f;
            for (int i = 0; i <= 30 && v.read(f); ++i) {
            }
            if (!f.empty()) {
                cv::Mat big, a;
                cv::resize(f, big, {FRAME_W, FRAME_H});
                cv::resize(r.alphas[30], a, {FRAME_W, FRAME_H});
                side_by_side(big, a, (out / "pedestrians.png").string());
            }
        }
    }
    return 0;
}
