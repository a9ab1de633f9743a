/*
 * Pure helpers for the face search that keep no state: the padded search window, the times to try
 * around a seed, the clamp on a requested detection index, and a stable left-to-right ordering of
 * detections.
 */
#include <algorithm>

#include "boxfollow/candidates.h"
#include "common/numbers.h"

namespace tv::boxfollow {

double search_window(std::optional<double> setting) {
    return setting.value_or(DEFAULT_SEARCH) + TIME_EPSILON;
}

std::vector<double> candidate_times(double at, double from, double to, double s) {
    std::vector<double> out{at};
    // Written as a negation so that a NaN window also returns only `at`. Example: at 1, from 0, to
    // 10, s 0.5 gives 1, 1.2, 0.8, 1.4, 0.6; k = 3 stops because 0.6 > 0.5.
    if (!(s >= SEARCH_STEP)) return out;
    const double lower = (from >= 0 ? from : 0.0) - TIME_EPSILON;  // also for not-a-number
    const double upper = to + TIME_EPSILON;
    for (int k = 1; k <= MAX_SEARCH_STEPS && k * SEARCH_STEP <= s; ++k) {
        const double d = k * SEARCH_STEP;
        const double later = at + d, earlier = at - d;
        if (lower <= later && later <= upper) out.push_back(later);
        if (lower <= earlier && earlier <= upper) out.push_back(earlier);
        // Both sides only move further out: once neither can come back into the bounds, stop.
        if (!(later <= upper) && !(earlier >= lower)) break;
    }
    return out;
}

// With n 3, index 7 gives 2 and index -1 or none gives 0. n must be at least 1, since n - 1 is the
// upper bound.
std::size_t choose(std::size_t n, std::optional<std::int64_t> index) {
    std::size_t k = 0;
    if (index && *index >= 0) k = static_cast<std::size_t>(*index);
    return std::min(k, n - 1);
}

void sort_by_left(std::vector<Box>& boxes) {
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const Box& a, const Box& b) { return a.x < b.x; });
}

}  // namespace tv::boxfollow
