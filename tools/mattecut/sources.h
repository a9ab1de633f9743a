// The two segmentation sources: people (MediaPipe selfie segmentation) and foreground instances
// (ISNet salient objects split into connected components). Each is loaded once per run.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// Small people. A person under a third of the frame's height covers few cells of the whole-frame
// map: their outline is coarse, and the model, trained on close-ups, also marks person-like
// things (a sign on a post) when nobody large is in the picture. Each component of the map
// (>= 0.5) shorter than SMALL_PERSON_SHARE of the map's height and not within NEAR_LARGE_SHARE of
// a large one (there it is a part of that person) leaves the map; the model runs again on a
// square crop around it (PERSON_CROP_SCALE times its larger side, at least MIN_PERSON_CROP
// pixels), where the person fills the input as in a close-up. The crop's map comes back unless it
// is unsure: fewer than PERSON_CONFIRM of its cells >= 0.5 reach PERSON_SURE (on the benchmark's
// clips single people measured 0.87 to 0.99, two people behind a post 0.6 to 0.85, a sign on a
// post mostly below 0.5). Components under MIN_PERSON_CELLS rows or MIN_PERSON_AREA cells are
// specks, dropped without a crop; at most MAX_PERSON_CROPS crops, the largest components first. The
// crop input: 192 measured person IoU 0.985 at 0.18 and 0.986 at 0.1 of the frame's height on the
// quality benchmark, as good as 256 for 0.56 of its cost. Returns the crops kept, each over its
// own area of the frame.
inline constexpr double SMALL_PERSON_SHARE = 0.3;
inline constexpr int MIN_PERSON_CELLS = 6;
inline constexpr int MIN_PERSON_AREA = 24;
inline constexpr double NEAR_LARGE_SHARE = 0.05;
inline constexpr double PERSON_CROP_SCALE = 1.3;
inline constexpr double MIN_PERSON_CROP = 96;
inline constexpr int PERSON_CROP_INPUT = 192;
inline constexpr float PERSON_SURE = 0.9f;
inline constexpr double PERSON_CONFIRM = 0.5;
inline constexpr std::size_t MAX_PERSON_CROPS = 6;
struct PersonCrop {
    cv::Mat map;  // CV_32F 0..1 over area, at the crop's input size
    cv::Rect area;
};
std::vector<PersonCrop> refine_small_people(const PersonSource& src, const tv::FrameView& frame,
                                            cv::Mat& map);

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
