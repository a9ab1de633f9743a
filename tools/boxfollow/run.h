// The state of one boxfollow run, shared by reference between its steps.
#pragma once

#include <optional>

#include "boxfollow/cuts.h"
#include "boxfollow/picture.h"
#include "boxfollow/seeds.h"
#include "common/video.h"

namespace tv::boxfollow {

struct Run {
    Args args;
    GrabberPtr gen;                // every grab of the run goes through this one grabber
    Picture seedFrame;             // the picture at the seed's `at`, kept for the face search
    double width = 0, height = 0;  // seed frame size in pixels
    double seedAt = 0;
    Box box;                             // the seed box
    Env env;                             // captured once, after the seed box passed its test
    bool debug = false;                  // env holds TV_TRACK_DEBUG
    double cut_diff = DEFAULT_CUT_DIFF;  // TV_TRACK_CUT when set
};

// The picture displayed at t, into p. An Error when it cannot be grabbed.
Status frame(Run& run, double t, Picture& p);

}  // namespace tv::boxfollow
