// The object tracker of one pass: follows a box from picture to picture and says how sure it is.
//
// Boxes are in tracker coordinates at this interface (origin bottom-left). Behind it: OpenCV's
// CSRT tracker for the box, and a confidence of our own, the normalised cross-correlation of the
// grey patch under the box with the patch under the seed box on the first picture, scaled by the
// share of the box inside the picture.
#pragma once

#include <memory>
#include <optional>

#include "boxfollow/picture.h"
#include "boxfollow/seeds.h"

namespace tv::boxfollow {

struct Observation {
    Box box;         // tracker coordinates
    float conf = 0;  // 0 to 1; single precision, as the pass's thresholds expect
};

struct Tracker;
struct TrackerDeleter {
    void operator()(Tracker* t) const;
};
using TrackerPtr = std::unique_ptr<Tracker, TrackerDeleter>;

// A tracker that starts from seed on the first picture it is given.
TrackerPtr new_tracker(const Box& seed);

// Tracks into the next picture (pictures in processing order). nullopt when the tracker cannot
// run on it (an error, never a low confidence: a lost object gives a confidence near 0).
std::optional<Observation> track(Tracker& t, const Picture& p);

// The confidence measure alone: the best NCC of the grey patch under box (tracker coordinates),
// shifted by at most SEARCH_MARGIN of the box's size, against templ (a patch sampled at
// TEMPLATE_SIDE x TEMPLATE_SIDE), clamped to [0, 1] and scaled by the share of the box inside the
// picture. Only the visible part of the box is compared. Exposed for tests and benchmarks.
inline constexpr int TEMPLATE_SIDE = 32;
inline constexpr double SEARCH_MARGIN = 0.15;
cv::Mat sample_patch(const cv::Mat& grey, const Box& box);
double patch_confidence(const cv::Mat& grey, const Box& box, const cv::Mat& templ);

}  // namespace tv::boxfollow
