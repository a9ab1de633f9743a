// The object tracker of one pass: follows a box from picture to picture and says how sure it is.
//
// Behind the interface:
// - OpenCV's CSRT tracker proposes where the box went;
// - an appearance check scores the colour patch under the proposed box against the look of the
//   target (the seed patch, and a slowly refreshed copy of it), at the box itself, not around it;
//   the score is mapped so that background scores 0 and the seed patch 1 (`calibrated`);
// - a proposal that scores low is not taken: the box stays where the target was last seen, CSRT
//   is no longer fed (so it does not learn the occluder), and each new picture is searched near
//   the last sighting for the target's look; a good match on the target's course starts CSRT
//   afresh there; while the target is only partly seen, a proposal far off its course is refused;
// - the refreshed look counts only where the seed's own look still finds something of the target,
//   so a box left on an occluder does not keep a high confidence by learning the occluder;
// - the reported size is smoothed (level and trend on the log of width and height), so a target
//   of constant size does not pump and a zoom is followed without lag; the centre is CSRT's own
//   while the target is seen whole, and on the target's course (a line fitted to its last
//   centres) while it is seen only in part.
// Boxes are picture coordinates (fractions, origin top-left).
#pragma once

#include <memory>
#include <optional>

#include "boxfollow/picture.h"
#include "boxfollow/seeds.h"

namespace tv::boxfollow {

struct Observation {
    Box box;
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

// The appearance measure, exposed for tests and benchmarks. A patch is the picture (colour or
// grey) under a box resampled to TEMPLATE_SIDE x TEMPLATE_SIDE as float and lightly blurred, so a
// box a pixel or two off still matches. patch_score: the centre-weighted normalised
// cross-correlation of the patch under box with templ (only the part of the box inside the
// picture is compared, the score scaled by that share), the best of the box and the box moved by
// SCORE_SHIFT template pixels (about 6 % of its size) in each direction: trackers place a box a
// few pixels off, and a fine texture (a checkerboard of 8 px cells in a 48 px box) decorrelates
// within a few pixels. Kept this small: the best of a wide margin lifts random texture to 0.3;
// calibrated maps a score to a confidence: SCORE_BACKGROUND and below (what unrelated texture
// reaches) to 0, SCORE_SURE and above to 1, linear between.
inline constexpr int TEMPLATE_SIDE = 32;
inline constexpr int SCORE_SHIFT = 2;
inline constexpr double SCORE_BACKGROUND = 0.4;
inline constexpr double SCORE_SURE = 0.75;
// part_score: the same for one side of the box alone, the best of its top, bottom, left and right
// PART_SHARE, against the same side of templ. A target that is only partly visible scores
// PART_CONF times the calibrated part score at most, which still keeps a pass going (above 0.3).
inline constexpr double PART_SHARE = 0.4;
inline constexpr double PART_CONF = 0.5;
inline constexpr double PART_BACKGROUND = 0.6;
inline constexpr double PART_SURE = 0.85;
inline constexpr double PART_CLEAR = 0.6;
double part_calibrated(double score);
cv::Mat sample_patch(const cv::Mat& picture, const Box& box);
double part_score(const cv::Mat& picture, const Box& box, const cv::Mat& templ);
double patch_score(const cv::Mat& picture, const Box& box, const cv::Mat& templ);
double calibrated(double score);

}  // namespace tv::boxfollow
