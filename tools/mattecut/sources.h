// The two segmentation sources: people (MediaPipe selfie segmentation) and foreground instances
// (ISNet salient objects split into connected components). Each is loaded once per run.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <opencv2/core.hpp>

#include "common/video.h"
#include "model_input.h"
#include "models/models.h"
#include "pick.h"
#include "shape.h"

namespace mattecut {

struct PersonSource {
    tv::Net net;
};

struct InstanceSource {
    tv::Net net;
    int size = 0;  // the square input size the saliency map is computed at
};

// The ISNet input size: TV_ISNET_SIZE when set, else DEFAULT_ISNET_SIZE; a multiple of 64 from 64
// to 2048. An error text for any other value.
inline constexpr int DEFAULT_ISNET_SIZE = 768;
std::variant<int, std::string> isnet_size_setting(const char* env_value);

// Each gives the loaded source or the text saying why the model cannot be used.
std::variant<PersonSource, std::string> load_person();
std::variant<InstanceSource, std::string> load_instances(int size);

// What each model takes; model_input makes it from a frame (on any thread).
InputSpec person_input_spec();
InputSpec instance_input_spec(const InstanceSource& src);

// The person mask of a frame: the model's soft person map at its own 256 x 256, to be stretched
// over the frame. None when the model yields nothing usable. input: from model_input.
RawMask person_mask(PersonSource& src, const cv::Mat& input);
RawMask person_mask(PersonSource& src, const tv::FrameView& frame);

// One frame's foreground instances at the model's resolution: the soft saliency (0..1), the
// label image of the connected components of saliency >= INSTANCE_THRESHOLD, and the labels.
// Components smaller than MIN_INSTANCE_SHARE of the map are specks of noise, not objects: they
// count as background (left as separate instances, a point near one would pick a speck).
struct Instances {
    cv::Mat saliency;  // CV_32F
    cv::Mat labels;    // CV_32S, 0 = background
    Labels all;
};
inline constexpr float INSTANCE_THRESHOLD = 0.5f;
inline constexpr double MIN_INSTANCE_SHARE = 0.0005;

// None when the model yields nothing usable. input: from model_input.
std::optional<Instances> find_instances(InstanceSource& src, const cv::Mat& input);
std::optional<Instances> find_instances(InstanceSource& src, const tv::FrameView& frame);

// Splits a saliency map into instances (also used on hand-made maps by the tests).
Instances split_instances(cv::Mat saliency);

LabelImage label_image(const Instances& inst);

// The soft saliency inside the chosen components, 0 elsewhere, at the model's resolution; to be
// stretched over the frame. An empty set gives an empty mask (all 0).
cv::Mat instances_mask(const Instances& inst, const Labels& chosen);

}  // namespace mattecut
