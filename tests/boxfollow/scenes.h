// Composite scenes with exact truth boxes, for the tracking tests and the quality benchmark.
//
// Every scene is pictures from Debian packages (scikit-image's, matplotlib's and OpenCV's sample
// data, used in place) cut into sprites with a soft elliptical edge and moved over a background
// along known paths. A sprite's truth box is the rectangle it is drawn into, also while something
// covers it; pixels are top-left origin throughout.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "boxfollow/picture.h"

namespace tv::test {

struct Sprite {
    cv::Mat bgr;    // CV_32FC3, 0..255
    cv::Mat alpha;  // CV_32FC1, 0..1
};

// One sprite drawn on one frame: sprite index and the rectangle it fills (pixels).
struct Place {
    int sprite = 0;
    cv::Rect2d rect;
};

struct Scene {
    std::string name;  // also the clip's file name stem
    int width = 960, height = 540, fps = 25, frames = 100;
    cv::Mat background;  // CV_32FC3, width x height
    std::vector<Sprite> sprites;
    std::function<std::vector<Place>(int n)> layout;  // painting order, last on top
    int target = 0;                                   // the sprite that is followed
};

// Frame n as 8-bit BGR.
cv::Mat render(const Scene& s, int n);

// Where sprite i is drawn on frame n; nullopt when it is not drawn.
std::optional<cv::Rect2d> truth(const Scene& s, int n, int sprite);

// The scene as an H.264 clip in the test media folder (made once, then reused). Empty on failure.
std::string scene_clip(const Scene& s);

// The time at the middle of frame n, away from both frame edges, so float sums of steps never
// land on the wrong frame.
double frame_time(const Scene& s, int n);
int frame_at(const Scene& s, double t);

// Picture coordinates as fractions: (left, top, width, height).
struct Frac {
    double x = 0, y = 0, w = 0, h = 0;
};
Frac to_frac(const Scene& s, const cv::Rect2d& r);
double iou(const cv::Rect2d& a, const cv::Rect2d& b);

// The named scenes, each fully described at its definition.
Scene pan_zoom_scene();
Scene constant_size_scene();
Scene occlusion_scene();
Scene fast_scene();
Scene small_behind_scene();
Scene crossing_scene(bool follow_front);
Scene passing_scene();
Scene vanish_scene();

// A frame after a round trip through H.264 at libx264's default quality (a one-picture clip `name`
// in the test media folder), decoded by boxfollow's own grabber at full size; an empty picture when
// a step fails.
tv::boxfollow::Picture through_h264(const std::string& name, const cv::Mat& bgr);

// Sprite sources.
Sprite astronaut_face();
Sprite hopper_face();
// Test faces for the face search: four people (the astronaut, Grace Hopper, the man with the
// camera, the footballer), each as is (0..3) and mirrored (4..7), and the first two in grey
// (8, 9). Each sprite is the face box with a quarter of its size around it on every side. Empty
// sprite when the picture cannot be read.
inline constexpr int TEST_FACES = 10;
Sprite test_face(int i);
// Backgrounds without faces, scaled to cover width x height; i picks one of a few.
cv::Mat background(int i, int width, int height);
inline constexpr int BACKGROUNDS = 5;

// A still picture of width x height on background b with one face i of the given height in
// pixels, at a position drawn from seed. truth receives the face's rectangle.
cv::Mat face_picture(int face, double height_px, int b, int width, int height, unsigned seed,
                     cv::Rect2d& truth);

}  // namespace tv::test
