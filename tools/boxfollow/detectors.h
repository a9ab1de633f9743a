// The face and upper-body detectors of the face search. Each returns, for one picture, the boxes
// of everything it found, normalised, in tracker coordinates (origin bottom-left); no scores.
#pragma once

#include <string>
#include <vector>

#include "boxfollow/picture.h"
#include "boxfollow/seeds.h"
#include "models/models.h"

namespace tv::boxfollow {

// The loaded network of one detector. ok() false: error says which file failed and why.
using Detector = LoadedNet;

// BlazeFace ("back" model, 256 x 256): boxes of every face on the letterboxed picture, anchors
// decoded, overlapping boxes merged.
Detector load_face_detector();
std::vector<Box> detect_faces(Detector& d, const Picture& p);

// Upper bodies: the top part of each person region found by the selfie segmentation model.
Detector load_body_detector();
std::vector<Box> detect_bodies(Detector& d, const Picture& p);

}  // namespace tv::boxfollow
