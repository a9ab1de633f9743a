// The face and upper-body detectors of the face search. Each returns, for one picture, the boxes
// of everything it found, as fractions of the picture; no scores.
#pragma once

#include <string>
#include <vector>

#include "boxfollow/picture.h"
#include "boxfollow/seeds.h"
#include "models/models.h"

#include <opencv2/objdetect.hpp>

namespace tv::boxfollow {

// The loaded network of one detector; an empty one finds nothing.
using Detector = Net;

// BlazeFace ("back" model, 256 x 256): boxes of every face on the letterboxed picture, anchors
// decoded, overlapping boxes merged. A Stage::model Error says which file failed and why.
Result<Detector> load_face_detector();
std::vector<Box> detect_faces(Detector& d, const Picture& p);
// The face search on one picture: the whole picture, and only when that finds nobody, square
// tiles of FACE_TILE of the shorter side overlapping by FACE_TILE_OVERLAP, each enlarged to the
// network's input, so faces too small for the whole-picture pass are found (measured in
// bench/boxfollow); detections of all tiles merged.
inline constexpr double FACE_TILE = 0.4;
inline constexpr double FACE_TILE_OVERLAP = 0.25;
inline constexpr double FACE_TILE_LARGEST = 0.5;  // of a tile's height
std::vector<Box> find_faces(Detector& d, const Picture& p);
// The tiles' pixel rectangles on a width x height picture (none when one tile covers it).
std::vector<cv::Rect> face_tiles(int width, int height);

// Upper bodies: OpenCV's HOG people detector (built in, no model file), each confident
// detection reduced to the upper body inside it. Chosen by measurement over the selfie
// segmentation model's person regions (which took a cat and a coffee cup for people) and the Haar
// upper-body cascade (few people found, slow); see bench/boxfollow.
struct BodyDetector {
    cv::HOGDescriptor hog;
};
BodyDetector load_body_detector();
// Uses only p.grey.
std::vector<Box> detect_bodies(BodyDetector& d, const Picture& p);

}  // namespace tv::boxfollow
