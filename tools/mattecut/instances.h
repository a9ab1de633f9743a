// The foreground-instance source: ISNet's salient objects split into connected components.
// Loaded once per run.
#pragma once

#include <opencv2/core.hpp>

#include "common/error.h"
#include "common/video.h"
#include "model_input.h"
#include "models/models.h"
#include "pick.h"

namespace tv::mattecut {

struct InstanceSource {
    tv::Net net;
    int size = 0;  // the square input size the saliency map is computed at
};

// The ISNet input size: TV_ISNET_SIZE when set, else its trained size; a multiple of 64 from 64
// to 2048. A Stage::setting Error saying so for any other value.
inline constexpr int DEFAULT_ISNET_SIZE = tv::ISNET_TRAINED_SIZE;
tv::Result<int> isnet_size_setting(const char* env_value);

// The loaded source, or a Stage::model Error whose text says why the model cannot be used (the
// engine's own words when it loads but cannot run).
tv::Result<InstanceSource> load_instances(int size);

// What the model takes; model_input makes it from a frame (on any thread).
InputSpec instance_input_spec(const InstanceSource& src);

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

// A Stage::model Error, with the engine's text, when the model fails or yields nothing usable.
// input: from model_input.
tv::Result<Instances> find_instances(const InstanceSource& src, const cv::Mat& input);
tv::Result<Instances> find_instances(const InstanceSource& src, const tv::FrameView& frame);

// Splits a saliency map into instances (also used on hand-made maps by the tests).
Instances split_instances(cv::Mat saliency);

LabelImage label_image(const Instances& inst);

// The soft saliency inside the chosen components, 0 elsewhere, at the model's resolution; to be
// stretched over the frame. An empty set gives an empty mask (all 0).
cv::Mat instances_mask(const Instances& inst, const Labels& chosen);

}  // namespace tv::mattecut
