#include "scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "boxfollow/detectors.h"
#include "common/video.h"
#include "support/media.h"

namespace tv::test {

namespace {

const std::string SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data/";
const std::string OPENCV = "/usr/share/doc/opencv-doc/examples/data/";
const std::string HOPPER = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
constexpr double PI = std::numbers::pi;

// Bump when any scene draws something else: the clips are cached under it.
const std::string SCENES_VERSION = "scenes-1";

cv::Mat read_float(const std::string& path) {
    cv::Mat m = cv::imread(path, cv::IMREAD_COLOR), f;
    if (m.empty()) return {};
    m.convertTo(f, CV_32FC3);
    return f;
}

// Opaque inside an ellipse filling the rectangle, fading to 0 at its edge over `soft` of the
// smaller half-axis, so no sprite carries a hard rectangular outline a tracker could lock on to.
cv::Mat soft_ellipse(int w, int h, double soft) {
    cv::Mat a(h, w, CV_32FC1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = (x + 0.5) / w * 2 - 1, v = (y + 0.5) / h * 2 - 1;
            const double r = std::sqrt(u * u + v * v);
            a.at<float>(y, x) = static_cast<float>(std::clamp((1 - r) / soft, 0.0, 1.0));
        }
    return a;
}

Sprite cut(const cv::Mat& picture, const cv::Rect& r, double soft) {
    if (picture.empty()) return {};
    Sprite s;
    s.bgr = picture(r & cv::Rect(0, 0, picture.cols, picture.rows)).clone();
    s.alpha = soft_ellipse(s.bgr.cols, s.bgr.rows, soft);
    return s;
}

Sprite person(bool twin) {
    Sprite s = cut(read_float(SKIMAGE + "astronaut.png"), cv::Rect(30, 10, 400, 500), 0.12);
    if (s.bgr.empty() || !twin) return s;
    // The twin: mirrored, the suit shifted from orange towards brown. Same person, same pose.
    cv::flip(s.bgr, s.bgr, 1);
    cv::flip(s.alpha, s.alpha, 1);
    std::vector<cv::Mat> ch;
    cv::split(s.bgr, ch);
    ch[0] *= 1.1;
    ch[1] *= 0.92;
    ch[2] *= 0.85;
    cv::merge(ch, s.bgr);
    return s;
}

Sprite occluder() {
    Sprite s;
    const cv::Mat cup = read_float(SKIMAGE + "coffee.png");
    if (cup.empty()) return s;
    s.bgr = cup(cv::Rect(60, 40, 440, 320)).clone();
    s.alpha = cv::Mat(s.bgr.rows, s.bgr.cols, CV_32FC1, cv::Scalar(1));
    return s;
}

double triangle(double x, double period) {
    const double p = std::fmod(x, period) / period;
    return p < 0.5 ? 2 * p : 2 - 2 * p;
}

cv::Rect2d centred(double cx, double cy, double w, double h) {
    return {cx - w / 2, cy - h / 2, w, h};
}

double aspect(const Sprite& s) {
    return s.bgr.empty() ? 1 : static_cast<double>(s.bgr.cols) / s.bgr.rows;
}

void draw(cv::Mat& frame, const Sprite& s, const cv::Rect2d& r) {
    if (s.bgr.empty() || r.width < 1 || r.height < 1) return;
    const cv::Rect roi =
        cv::Rect(static_cast<int>(std::floor(r.x)), static_cast<int>(std::floor(r.y)),
                 static_cast<int>(std::ceil(r.width)) + 2,
                 static_cast<int>(std::ceil(r.height)) + 2) &
        cv::Rect(0, 0, frame.cols, frame.rows);
    if (roi.empty()) return;
    // Area-average down near the drawn size first, then place with sub-pixel accuracy.
    cv::Mat bgr = s.bgr, alpha = s.alpha;
    const cv::Size near(std::max(1, static_cast<int>(std::lround(r.width))),
                        std::max(1, static_cast<int>(std::lround(r.height))));
    if (near.width < s.bgr.cols) {
        cv::resize(s.bgr, bgr, near, 0, 0, cv::INTER_AREA);
        cv::resize(s.alpha, alpha, near, 0, 0, cv::INTER_AREA);
    }
    const double sx = r.width / bgr.cols, sy = r.height / bgr.rows;
    // Source pixel centre i + 0.5 lands on r.x + (i + 0.5) * sx.
    const cv::Matx23d m(sx, 0, r.x + 0.5 * sx - 0.5 - roi.x, 0, sy, r.y + 0.5 * sy - 0.5 - roi.y);
    cv::Mat wb, wa;
    cv::warpAffine(bgr, wb, m, roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::warpAffine(alpha, wa, m, roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::Mat dst = frame(roi);
    for (int y = 0; y < roi.height; ++y) {
        cv::Vec3f* d = dst.ptr<cv::Vec3f>(y);
        const cv::Vec3f* b = wb.ptr<cv::Vec3f>(y);
        const float* a = wa.ptr<float>(y);
        for (int x = 0; x < roi.width; ++x) d[x] = d[x] * (1 - a[x]) + b[x] * a[x];
    }
}

}  // namespace

Sprite astronaut_face() {
    return cut(read_float(SKIMAGE + "astronaut.png"), cv::Rect(182, 48, 92, 120), 0.15);
}

Sprite hopper_face() {
    return cut(read_float(HOPPER), cv::Rect(180, 150, 160, 200), 0.15);
}

Sprite test_face(int i) {
    // Face boxes (forehead to chin) in the source pictures, cut with a quarter of their size
    // around them so hair and chin outline come along.
    struct Source {
        std::string path;
        cv::Rect box;
    };
    static const std::vector<Source> sources = {{SKIMAGE + "astronaut.png", {182, 48, 92, 120}},
                                                {HOPPER, {180, 150, 160, 200}},
                                                {SKIMAGE + "camera.png", {180, 75, 85, 115}},
                                                {OPENCV + "messi5.jpg", {220, 92, 38, 44}}};
    if (i < 0 || i >= TEST_FACES) return {};
    const Source& src = sources[static_cast<std::size_t>(i % 4)];
    const cv::Mat picture = read_float(src.path);
    if (picture.empty()) return {};
    const cv::Rect& b = src.box;
    const int mx = b.width / 4, my = b.height / 4;
    Sprite s = cut(picture, cv::Rect(b.x - mx, b.y - my, b.width + 2 * mx, b.height + 2 * my), 0.3);
    if (i >= 4 && i < 8) {  // 4..7: mirrored
        cv::flip(s.bgr, s.bgr, 1);
        cv::flip(s.alpha, s.alpha, 1);
    }
    if (i >= 8) {  // 8, 9: grey
        cv::Mat g;
        cv::cvtColor(s.bgr, g, cv::COLOR_BGR2GRAY);
        cv::cvtColor(g, s.bgr, cv::COLOR_GRAY2BGR);
    }
    return s;
}

cv::Mat background(int i, int width, int height) {
    static const std::vector<std::string> files = {OPENCV + "building.jpg", OPENCV + "home.jpg",
                                                   SKIMAGE + "motorcycle_left.png",
                                                   SKIMAGE + "coffee.png", OPENCV + "fruits.jpg"};
    const cv::Mat src = read_float(files[static_cast<std::size_t>(i) % files.size()]);
    if (src.empty()) return cv::Mat(height, width, CV_32FC3, cv::Scalar(100, 110, 120));
    const double scale =
        std::max(static_cast<double>(width) / src.cols, static_cast<double>(height) / src.rows);
    cv::Mat big;
    cv::resize(src, big, cv::Size(), scale, scale, cv::INTER_LINEAR);
    return big(cv::Rect((big.cols - width) / 2, (big.rows - height) / 2, width, height)).clone();
}

cv::Mat render(const Scene& s, int n) {
    cv::Mat f = s.background.clone();
    for (const Place& p : s.layout(n))
        if (p.sprite >= 0 && p.sprite < static_cast<int>(s.sprites.size()))
            draw(f, s.sprites[static_cast<std::size_t>(p.sprite)], p.rect);
    cv::Mat out;
    f.convertTo(out, CV_8UC3);
    return out;
}

std::optional<cv::Rect2d> truth(const Scene& s, int n, int sprite) {
    for (const Place& p : s.layout(n))
        if (p.sprite == sprite) return p.rect;
    return std::nullopt;
}

std::string scene_clip(const Scene& s) {
    const RawSpec spec{s.width, s.height, s.fps, s.frames};
    return make_clip_from_frames(
        s.name + ".mp4", spec,
        [&s](int n, std::uint8_t* rgb) {
            const cv::Mat bgr = render(s, n);
            cv::Mat out(s.height, s.width, CV_8UC3, rgb);
            cv::cvtColor(bgr, out, cv::COLOR_BGR2RGB);
        },
        {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-g", "50"},
        SCENES_VERSION + "|" + s.name);
}

double frame_time(const Scene& s, int n) {
    return (n + 0.5) / s.fps;
}

int frame_at(const Scene& s, double t) {
    return static_cast<int>(std::floor(t * s.fps + 1e-6));
}

Frac to_frac(const Scene& s, const cv::Rect2d& r) {
    return {r.x / s.width, r.y / s.height, r.width / s.width, r.height / s.height};
}

double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
    const double i = (a & b).area();
    const double u = a.area() + b.area() - i;
    return u > 0 ? i / u : 0;
}

// A face panned across the building and zoomed from 120 to 200 px tall and back, 5 s.
Scene pan_zoom_scene() {
    Scene s;
    s.name = "pan-zoom";
    s.frames = 125;
    s.background = background(0, s.width, s.height);
    s.sprites = {astronaut_face()};
    const double a = aspect(s.sprites[0]);
    s.layout = [a](int n) {
        const double u = n / 124.0;
        const double h = 120 + 80 * std::sin(PI * u);
        return std::vector<Place>{{0, centred(200 + 560 * (0.5 - 0.5 * std::cos(PI * u)),
                                              270 + 60 * std::sin(2 * PI * u), h * a, h)}};
    };
    return s;
}

// A 64 px face at constant size on a looping path (up to about 10 px per frame), 4 s.
Scene constant_size_scene() {
    Scene s;
    s.name = "constant-size";
    s.frames = 100;
    s.background = background(1, s.width, s.height);
    s.sprites = {astronaut_face()};
    const double a = aspect(s.sprites[0]);
    s.layout = [a](int n) {
        const double u = n / 100.0;
        return std::vector<Place>{{0, centred(480 + 150 * std::sin(2 * PI * u),
                                              270 + 100 * std::sin(4 * PI * u), 64 * a, 64)}};
    };
    return s;
}

// A 140 px face drifting right at 2 px per frame; a coffee cup rises in front of it from frame 35,
// covers its lower 60 % from frame 47 to 72 (1 s), and is gone again at frame 85. 5 s.
Scene occlusion_scene() {
    Scene s;
    s.name = "occlusion";
    s.frames = 125;
    s.background = background(0, s.width, s.height);
    s.sprites = {astronaut_face(), occluder()};
    const double a = aspect(s.sprites[0]);
    s.layout = [a](int n) {
        const cv::Rect2d face = centred(300 + 2.0 * n, 270, 140 * a, 140);
        std::vector<Place> out{{0, face}};
        double cover = 0;
        if (n >= 35 && n < 47) cover = 0.6 * (n - 35) / 12.0;
        if (n >= 47 && n < 72) cover = 0.6;
        if (n >= 72 && n < 85) cover = 0.6 * (85 - n) / 13.0;
        const double top = face.y + face.height * (1 - cover);
        out.push_back({1, cv::Rect2d(face.x + face.width / 2 - 110, top, 220, 160)});
        return out;
    };
    return s;
}

// A 100 px face bouncing across at 30 px per frame, 4 s.
Scene fast_scene() {
    Scene s;
    s.name = "fast";
    s.frames = 100;
    s.background = background(0, s.width, s.height);
    s.sprites = {astronaut_face()};
    const double a = aspect(s.sprites[0]);
    s.layout = [a](int n) {
        const double x = 150 + 660 * triangle(30.0 * n, 2 * 660);
        return std::vector<Place>{
            {0, centred(x, 270 + 40 * std::sin(2 * PI * n / 50.0), 100 * a, 100)}};
    };
    return s;
}

// A 40 px face walking left to right at 5.3 px per frame behind a 220 px face standing in the
// middle (hidden for about 27 frames), 5 s.
Scene small_behind_scene() {
    Scene s;
    s.name = "small-behind";
    s.frames = 125;
    s.background = background(0, s.width, s.height);
    s.sprites = {astronaut_face(), hopper_face()};
    const double a = aspect(s.sprites[0]), b = aspect(s.sprites[1]);
    s.layout = [a, b](int n) {
        return std::vector<Place>{{0, centred(150 + 660 * n / 124.0, 260, 40 * a, 40)},
                                  {1, centred(480 + 3 * std::sin(n / 10.0), 270, 220 * b, 220)}};
    };
    return s;
}

// Two near-identical people (the astronaut and her mirrored, recoloured twin), 300 px tall,
// walking towards each other and crossing mid-way, the first passing in front, 5 s.
Scene crossing_scene(bool follow_front) {
    Scene s;
    s.name = follow_front ? "crossing-front" : "crossing-back";
    s.frames = 125;
    s.background = background(0, s.width, s.height);
    s.sprites = {person(false), person(true)};
    s.target = follow_front ? 0 : 1;
    const double a = aspect(s.sprites[0]);
    s.layout = [a](int n) {
        const double u = n / 124.0;
        return std::vector<Place>{{1, centred(760 - 560 * u, 300, 300 * a, 300)},
                                  {0, centred(200 + 560 * u, 290, 300 * a, 300)}};
    };
    return s;
}

// The twin, 200 px tall, walking right at 2 px per frame while the astronaut walks left at 4 px
// per frame a little nearer the camera (20 px lower, 10 % larger) and passes in front of her, as
// people cross on a street seen from above. 5 s.
Scene passing_scene() {
    Scene s;
    s.name = "passing";
    s.frames = 125;
    s.background = background(0, s.width, s.height);
    s.sprites = {person(false), person(true)};
    s.target = 1;
    const double a = aspect(s.sprites[0]);
    s.layout = [a](int n) {
        return std::vector<Place>{{1, centred(300 + 2.0 * n, 260, 200 * a, 200)},
                                  {0, centred(760 - 4.0 * n, 280, 220 * a, 220)}};
    };
    return s;
}

// A 100 px face drifting at 2 px per frame for 2 s, then gone: the rest is bare background. 4 s.
Scene vanish_scene() {
    Scene s;
    s.name = "vanish";
    s.frames = 100;
    s.background = background(1, s.width, s.height);
    s.sprites = {astronaut_face()};
    const double a = aspect(s.sprites[0]);
    s.layout = [a](int n) {
        if (n >= 50) return std::vector<Place>{};
        return std::vector<Place>{{0, centred(400 + 2.0 * n, 250, 100 * a, 100)}};
    };
    return s;
}

cv::Mat face_picture(int face, double height_px, int b, int width, int height, unsigned seed,
                     cv::Rect2d& truth_out) {
    cv::Mat f = background(b, width, height);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(0.1 * width, 0.9 * width - 1.5 * height_px);
    std::uniform_real_distribution<double> uy(0.1 * height, 0.9 * height - 1.5 * height_px);
    const Sprite s = test_face(face);
    const double aspect_ = s.bgr.empty() ? 1 : static_cast<double>(s.bgr.cols) / s.bgr.rows;
    // The sprite is the face box with a quarter of its size around it on every side.
    const double full_h = height_px * 1.5, full_w = full_h * aspect_;
    const cv::Rect2d full(ux(rng), uy(rng), full_w, full_h);
    truth_out = cv::Rect2d(full.x + full_w / 6, full.y + full_h / 6, full_w / 1.5, height_px);
    draw(f, s, full);
    cv::Mat out;
    f.convertTo(out, CV_8UC3);
    return out;
}

tv::boxfollow::Picture through_h264(const std::string& name, const cv::Mat& bgr) {
    const std::string clip = make_clip_from_frames(
        name, RawSpec{bgr.cols, bgr.rows, 10, 1},
        [&](int, std::uint8_t* rgb) {
            cv::Mat out(bgr.rows, bgr.cols, CV_8UC3, rgb);
            cv::cvtColor(bgr, out, cv::COLOR_BGR2RGB);
        },
        {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, "h264-default-1");
    tv::boxfollow::Picture p;
    if (clip.empty()) return p;
    tv::Result<tv::GrabberPtr> g = tv::open_grabber(clip, tv::boxfollow::FACE_DETAIL_SIDE);
    if (!g.ok()) return p;
    const tv::Result<std::optional<tv::FrameView>> view = tv::grab(**g, 0);
    if (!view.ok() || !*view || !tv::boxfollow::to_picture(**view, p).ok()) return {};
    return p;
}

}  // namespace tv::test
