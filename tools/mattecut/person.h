// The person source: MediaPipe selfie segmentation at an input of the frame's shape, one soft
// person channel out. Loaded once per run.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "common/error.h"
#include "common/video.h"
#include "model_input.h"
#include "models/models.h"

namespace tv::mattecut {

struct PersonSource {
    tv::Net net;
    int long_side = 0;  // the input's longer side; the shorter follows the frame's shape
};

// The person model's input size: the frame's shape kept, the longer side TV_PERSON_SIZE when set,
// else DEFAULT_PERSON_SIZE; a multiple of 32 from 128 to 2048. A Stage::setting Error saying so
// for any other value.
inline constexpr int DEFAULT_PERSON_SIZE = 512;
tv::Result<int> person_size_setting(const char* env_value);

// The loaded source, or a Stage::model Error whose text says why the model cannot be used (the
// engine's own words when it loads but cannot run).
tv::Result<PersonSource> load_person(int long_side = DEFAULT_PERSON_SIZE);

// What the model takes for a frame of w x h; model_input makes it from a frame (on any thread).
InputSpec person_input_spec(const PersonSource& src, int w, int h);

// The person map of a frame at the model's resolution (CV_32F, 0..1), covering the whole frame.
// A Stage::model Error, with the engine's text, when the model fails or yields nothing usable.
// input: from model_input.
tv::Result<cv::Mat> person_map(const PersonSource& src, const cv::Mat& input);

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

}  // namespace tv::mattecut
