// One tracking pass over a list of times.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "boxfollow/run.h"

namespace tv::boxfollow {

// The open run of low-confidence samples of a pass.
struct LowRun {
    std::optional<double> start;
};

// A pass stops once the confidence has stayed below LOW_CONF for at least LOW_SPAN seconds of
// listed time. LOW_SPAN is half a second less a nanosecond: a run from 0.2 to 0.7 built by five
// additions of 0.1 measures 0.49999999999999994 and must count.
inline constexpr double LOW_CONF = 0.3;
inline constexpr double LOW_SPAN = 0.499999999;

// Feeds one tracked sample; returns the run's first time once confidence has stayed below
// LOW_CONF for at least LOW_SPAN of listed time (measured by absolute difference, either
// direction).
std::optional<double> low_confidence(LowRun& run, double t, double conf);

// {"t":..,"x":..,"y":..,"w":..,"h":..,"conf":..}.
std::string track_line(double t, const Box& box, double conf);

// The tracker follows the pictures between two samples further apart than this, at most this
// far apart (one frame at 25 frames per second): larger steps outrun it. Measured on the
// composite scenes (bench/boxfollow), a face moving 30 px per frame at steps of 3 and 5 frames:
// mean IoU 0.56 and 0.13 (lost) tracking the samples alone, lost at a gap of 2 frames, 0.88 at
// every frame; a pan and zoom at 6 frames: 0.45 (lost), 0.86, 0.93. Following every frame
// costs about what a one-frame step costs: decoding dominates, and the grabber decodes every
// frame of the range either way.
inline constexpr double MAX_TRACK_GAP = 0.04;

// The times strictly between from and to that split it into equal parts no longer than gap
// (none when |to - from| <= gap), in order from `from`.
std::vector<double> between(double from, double to, double gap);

// Tracks run.box through times in order, writing a track line per tracked time (but not for
// position 0 when skipFirst). Returns the stop time, or nothing when the whole list was done.
std::optional<double> pass(Run& run, const std::vector<double>& times, bool skipFirst);

}  // namespace tv::boxfollow
