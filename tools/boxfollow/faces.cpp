#include "boxfollow/faces.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "boxfollow/candidates.h"
#include "boxfollow/detectors.h"
#include "common/numbers.h"
#include "common/out.h"

namespace tv::boxfollow {

namespace {

// What the face phase learnt about each candidate, so the body phase does not decode the same
// frames again: with long GOPs and candidates alternating around the seed time, every grab can
// mean decoding from a far keyframe. The pictures are kept in colour: on grey ones NanoDet finds
// fewer people (14 of 18 at 0.12 of the picture's height against 18 of 18).
struct Seen {
    bool missing = false;  // the frame could not be grabbed
    cv::Mat bgr;           // a copy, for the first MAX_KEPT candidates
};
// The default window's 21 candidates: at most about 33 MB at 960 x 540.
constexpr std::size_t MAX_KEPT = 21;

// A run of a network that failed counts as no detection at that time; its Error is kept for the
// debug line of a search that ends without a seed.
template <typename Detect>
bool take(Run& run, double c, const Picture& p, Detect detect, std::optional<Error>& failed) {
    Result<std::vector<Box>> detected = detect(p);
    if (!detected.ok()) {
        failed = std::move(detected.error());
        return false;
    }
    std::vector<Box>& found = *detected;
    if (found.empty()) return false;
    sort_by_left(found);
    run.box = found[choose(found.size(), run.args.seed.index)];
    run.seedAt = c;
    return true;
}

// The candidate frames at up to FACE_DETAIL_SIDE, for the face tiles: from a grabber of their own,
// opened at the first candidate that needs it, so the run's grabber keeps its analysed pictures
// and the frames it holds for the passes.
struct Detail {
    GrabberPtr gen;
    // The video could not be opened again, or its frames are no larger than the analysed ones:
    // tiles on the analysed picture.
    bool unusable = false;
    Picture pic;
};

const Picture* detail_at(Run& run, Detail& d, double c, const Picture& analysed) {
    // A picture smaller than the grab limit was not scaled down: it is the detail itself.
    if (std::max(analysed.width(), analysed.height()) < GRAB_SIDE || d.unusable) return nullptr;
    if (!d.gen) {
        Result<GrabberPtr> opened = open_grabber(run.args.video, FACE_DETAIL_SIDE);
        if (!opened.ok()) {
            d.unusable = true;
            return nullptr;
        }
        d.gen = std::move(*opened);
    }
    const Result<std::optional<FrameView>> view = grab(*d.gen, c);
    if (!view.ok() || !*view || !to_picture(**view, d.pic).ok()) return nullptr;
    // A frame of exactly GRAB_SIDE was not scaled down either.
    if (d.pic.width() <= analysed.width() && d.pic.height() <= analysed.height()) {
        d.unusable = true;
        return nullptr;
    }
    return &d.pic;
}

bool face_phase(Run& run, const std::vector<double>& candidates, Detector& faces,
                std::vector<Seen>& seen, std::optional<Error>& failed) {
    Picture pic;
    Detail detail;
    for (const double c : candidates) {
        Seen& s = seen.emplace_back();
        const Picture* use = &run.seedFrame;
        if (c != run.args.seed.at) {
            if (!frame(run, c, pic).ok()) {
                s.missing = true;
                continue;
            }
            use = &pic;
        }
        const auto search = [&](const Picture& p) {
            return find_faces(faces, p, [&] { return detail_at(run, detail, c, p); });
        };
        if (take(run, c, *use, search, failed)) return true;
        if (seen.size() <= MAX_KEPT && use != &run.seedFrame) s.bgr = use->bgr.clone();
    }
    return false;
}

bool body_phase(Run& run, const std::vector<double>& candidates, BodyDetector& bodies,
                const std::vector<Seen>& seen, std::optional<Error>& failed) {
    Picture pic;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const double c = candidates[i];
        const Picture* use = &run.seedFrame;
        if (c != run.args.seed.at) {
            if (i < seen.size() && seen[i].missing) continue;
            if (i < seen.size() && !seen[i].bgr.empty()) {
                pic.bgr = seen[i].bgr;
                pic.grey.release();
            } else if (!frame(run, c, pic).ok()) {
                continue;
            }
            use = &pic;
        }
        const auto search = [&](const Picture& p) { return detect_bodies(bodies, p); };
        if (take(run, c, *use, search, failed)) return true;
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

    Result<Detector> loaded = load_face_detector();
    if (!loaded.ok()) fail(loaded.error(), loaded.error().text, 1);
    Detector& faces = *loaded;
    std::vector<Seen> seen;
    seen.reserve(candidates.size());
    std::optional<Error> failed;
    if (face_phase(run, candidates, faces, seen, failed)) {
        if (run.seedAt != seed.at) say("note face-at " + number_text(r4(run.seedAt)));
        return;
    }
    Result<BodyDetector> bodies = load_body_detector();
    if (!bodies.ok()) fail(bodies.error(), bodies.error().text, 1);
    if (body_phase(run, candidates, *bodies, seen, failed)) {
        say("note body " + number_text(r4(run.seedAt)));
        return;
    }
    const std::string nobody = "no face at " + number_text(seed.at);
    if (failed) fail(*failed, nobody, 3);
    fail(nobody, 3);
}

}  // namespace tv::boxfollow
