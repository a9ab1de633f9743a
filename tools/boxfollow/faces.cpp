#include "boxfollow/faces.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "boxfollow/detectors.h"
#include "common/numbers.h"
#include "common/out.h"

namespace tv::boxfollow {

double search_window(std::optional<double> setting) {
    return setting ? *setting + 0.000000001 : 2.000000001;
}

std::vector<double> candidate_times(double at, double from, double to, double s) {
    std::vector<double> out{at};
    if (!(s >= 0.2)) return out;
    const double lower = from >= 0 ? from - 0.000000001 : -0.000000001;
    const double upper = to + 0.000000001;
    for (int k = 1; k <= MAX_SEARCH_STEPS && k * 0.2 <= s; ++k) {
        const double d = k * 0.2;
        const double later = at + d, earlier = at - d;
        if (lower <= later && later <= upper) out.push_back(later);
        if (lower <= earlier && earlier <= upper) out.push_back(earlier);
        // Both sides only move further out: once neither can come back into the bounds, stop.
        if (!(later <= upper) && !(earlier >= lower)) break;
    }
    return out;
}

std::size_t choose(std::size_t n, std::optional<std::int64_t> index) {
    std::size_t k = 0;
    if (index && *index >= 0) k = static_cast<std::size_t>(*index);
    return std::min(k, n - 1);
}

void sort_by_left(std::vector<Box>& boxes) {
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const Box& a, const Box& b) { return a.x < b.x; });
}

namespace {

// One phase over the candidates: true when some candidate gave a detection.
template <typename Detect>
bool search(Run& run, const std::vector<double>& candidates, Detect detect) {
    Picture pic;
    for (const double c : candidates) {
        const Picture* use = &run.seedFrame;
        if (c != run.args.seed.at) {
            if (!frame(run, c, pic)) continue;
            use = &pic;
        }
        std::vector<Box> found = detect(*use);
        if (found.empty()) continue;
        sort_by_left(found);
        run.box = found[choose(found.size(), run.args.seed.index)];
        run.seedAt = c;
        return true;
    }
    return false;
}

}  // namespace

void face_seed(Run& run) {
    const Seed& seed = run.args.seed;
    const char* setting = std::getenv("TV_TRACK_SEARCH");
    const double s =
        search_window(setting != nullptr ? parse_number(setting) : std::optional<double>());
    const std::vector<double> candidates = candidate_times(seed.at, run.args.from, run.args.to, s);

    Detector faces = load_face_detector();
    if (!faces.ok()) fail(faces.error, 1);
    if (search(run, candidates, [&](const Picture& p) { return detect_faces(faces, p); })) {
        if (run.seedAt != seed.at) say("note face-at " + number_text(r4(run.seedAt)));
        return;
    }
    BodyDetector bodies = load_body_detector();
    if (search(run, candidates, [&](const Picture& p) { return detect_bodies(bodies, p); })) {
        say("note body " + number_text(r4(run.seedAt)));
        return;
    }
    fail("no face at " + number_text(seed.at), 3);
}

}  // namespace tv::boxfollow
