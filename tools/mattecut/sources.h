// The two segmentation sources: people (MediaPipe selfie segmentation) and foreground instances
// (ISNet salient objects split into connected components). Each is loaded once per run.
#pragma once

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "common/error.h"
#include "common/video.h"
#include "model_input.h"
#include "models/models.h"
#include "pick.h"
#include "shape.h"
#include "temporal.h"

namespace tv::mattecut {

struct PersonSource {
    tv::Net net;
    int long_side = 0;  // the input's longer side; the shorter follows the frame's shape
};

struct InstanceSource {
    tv::Net net;
    int size = 0;  // the square input size the saliency map is computed at
};

// The person model's input size: the frame's shape kept, the longer side TV_PERSON_SIZE when set,
// else DEFAULT_PERSON_SIZE; a multiple of 32 from 128 to 2048. A Stage::setting Error saying so
// for any other value.
inline constexpr int DEFAULT_PERSON_SIZE = 512;
tv::Result<int> person_size_setting(const char* env_value);

// The ISNet input size: TV_ISNET_SIZE when set, else its trained size; a multiple of 64 from 64
// to 2048. A Stage::setting Error saying so for any other value.
inline constexpr int DEFAULT_ISNET_SIZE = tv::ISNET_TRAINED_SIZE;
tv::Result<int> isnet_size_setting(const char* env_value);

// Each gives the loaded source, or a Stage::model Error whose text says why the model cannot be
// used.
tv::Result<PersonSource> load_person(int long_side = DEFAULT_PERSON_SIZE);
tv::Result<InstanceSource> load_instances(int size);

// What each model takes for a frame of w x h; model_input makes it from a frame (on any thread).
InputSpec person_input_spec(const PersonSource& src, int w, int h);
InputSpec instance_input_spec(const InstanceSource& src);

// The person map of a frame at the model's resolution (CV_32F, 0..1), covering the whole frame.
// None when the model yields nothing usable. input: from model_input.
std::optional<cv::Mat> person_map(const PersonSource& src, const cv::Mat& input);

// The whole way from a frame to its person mask at the frame's size (8-bit), as a run makes it:
// map, smoothing against the history of the frames before (when given), guided upsampling.
RawMask person_mask(const PersonSource& src, const tv::FrameView& frame,
                    MaskHistory* history = nullptr);

// One frame's foreground instances at the model's resolution: the soft saliency (0..1), the
// label image of the connected components of saliency >= INSTANCE_THRESHOLD, and the labels.
// Components smaller than MIN_INSTANCE_SHARE of the map are specks of noise, not objects, and
// components without a core as wide as CORE_SHARE of the map's shorter side (at least 3 cells)
// are posts, wires or specks: both count as background (left as separate instances, a point near
// one would pick it).
struct Instances {
    cv::Mat saliency;  // CV_32F
    cv::Mat labels;    // CV_32S, 0 = background
    Labels all;
};
inline constexpr float INSTANCE_THRESHOLD = 0.5f;
inline constexpr double MIN_INSTANCE_SHARE = 0.0005;
inline constexpr double CORE_SHARE = 0.015;

// None when the model yields nothing usable. input: from model_input.
std::optional<Instances> find_instances(const InstanceSource& src, const cv::Mat& input);
std::optional<Instances> find_instances(const InstanceSource& src, const tv::FrameView& frame);

// Splits a saliency map into instances (also used on hand-made maps by the tests).
Instances split_instances(cv::Mat saliency);

LabelImage label_image(const Instances& inst);

// The soft saliency inside the chosen components, 0 elsewhere, at the model's resolution; to be
// stretched over the frame. An empty set gives an empty mask (all 0).
cv::Mat instances_mask(const Instances& inst, const Labels& chosen);

}  // namespace tv::mattecut
