// The pure parts of the face search: the search window, the candidate times and the choice
// among several detections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "boxfollow/seeds.h"

namespace tv::boxfollow {

// The search window s from TV_TRACK_SEARCH's value (nullopt when absent or not a number): the
// value, else DEFAULT_SEARCH, plus TIME_EPSILON.
inline constexpr double DEFAULT_SEARCH = 2.0;
double search_window(std::optional<double> setting);

// Candidate times lie whole multiples of this many seconds from the seed time.
inline constexpr double SEARCH_STEP = 0.2;

// More offsets than this are never tried. Ordinary windows stop far earlier (the default window
// holds 10); the cap only ends the search for windows and ranges that are not finite.
inline constexpr int MAX_SEARCH_STEPS = 3000;

// at first, then at + k * SEARCH_STEP and at - k * SEARCH_STEP (k = 1, 2, ... while
// k * SEARCH_STEP <= s) that lie within [max(from, 0) - TIME_EPSILON, to + TIME_EPSILON], the
// later one first.
std::vector<double> candidate_times(double at, double from, double to, double s);

// Which of n detections sorted by left edge to take: index when present and not negative,
// else 0, at most n - 1. n must be at least 1.
std::size_t choose(std::size_t n, std::optional<std::int64_t> index);

// Detections sorted by left edge, ties in detector order.
void sort_by_left(std::vector<Box>& boxes);

}  // namespace tv::boxfollow
