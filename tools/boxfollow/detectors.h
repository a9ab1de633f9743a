// The face and upper-body detectors of the face search. Each returns, for one picture, the boxes
// of everything it found, normalised, in tracker coordinates (origin bottom-left); no scores.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "boxfollow/picture.h"
#include "boxfollow/seeds.h"

namespace tv::boxfollow {

struct Detectors;
struct DetectorsDeleter {
    void operator()(Detectors* d) const;
};
using DetectorsPtr = std::unique_ptr<Detectors, DetectorsDeleter>;

// Loads the models (blazeface.onnx, selfie.onnx) from the models folder. The error text says
// which file failed and why.
std::variant<DetectorsPtr, std::string> load_detectors();

// BlazeFace ("back" model, 256 x 256) on the letterboxed picture, anchors decoded, overlaps merged.
std::vector<Box> detect_faces(Detectors& d, const Picture& p);

// Upper bodies: the top part of each person found by the selfie segmentation model.
std::vector<Box> detect_bodies(Detectors& d, const Picture& p);

}  // namespace tv::boxfollow
