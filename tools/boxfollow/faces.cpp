#include "boxfollow/faces.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "boxfollow/detectors.h"
#include "common/numbers.h"
#include "common/out.h"

namespace tv::boxfollow {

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
