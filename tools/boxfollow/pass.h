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

// Feeds one tracked sample; returns the run's first time once confidence has stayed below 0.3
// for at least 0.499999999 s of listed time (measured by absolute difference, either direction).
std::optional<double> low_confidence(LowRun& run, double t, double conf);

// {"t":..,"x":..,"y":..,"w":..,"h":..,"conf":..} for a tracker-coordinate box.
std::string track_line(double t, const Box& box, double conf);

// Tracks run.box through times in order, writing a track line per tracked time (but not for
// position 0 when skipFirst). Returns the stop time, or nothing when the whole list was done.
std::optional<double> pass(Run& run, const std::vector<double>& times, bool skipFirst);

}  // namespace tv::boxfollow
