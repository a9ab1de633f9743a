#include "boxfollow/pass.h"

#include <cmath>

#include "boxfollow/cuts.h"
#include "boxfollow/tracker.h"
#include "common/numbers.h"
#include "common/out.h"

namespace tv::boxfollow {

Status frame(Run& run, double t, Picture& p) {
    const Result<std::optional<FrameView>> view = grab(*run.gen, t);
    if (!view.ok()) return view.error();
    if (!*view) return Error{Stage::decode, "no picture at this time", t};
    if (!to_picture(**view, p)) return Error{Stage::convert, "the picture cannot be copied", t};
    return ok_status();
}

std::optional<double> low_confidence(LowRun& run, double t, double conf) {
    if (conf < 0.3) {
        if (!run.start) run.start = t;
        if (std::abs(t - *run.start) >= 0.499999999) return run.start;
    } else {
        run.start.reset();
    }
    return std::nullopt;
}

std::string track_line(double t, const Box& box, double conf) {
    const Box p = flip(box);
    return "{\"t\":" + number_text(r4(t)) + ",\"x\":" + number_text(r4(p.x)) +
           ",\"y\":" + number_text(r4(p.y)) + ",\"w\":" + number_text(r4(p.w)) +
           ",\"h\":" + number_text(r4(p.h)) + ",\"conf\":" + number_text(r4(conf)) + "}";
}

std::optional<double> pass(Run& run, const std::vector<double>& times, bool skipFirst) {
    const TrackerPtr tracker = new_tracker(run.box);
    if (times.empty()) return std::nullopt;
    std::optional<Thumb> previous;
    LowRun low;
    Picture pic;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i];
        if (!frame(run, t, pic).ok()) continue;
        const Thumb cur = thumb(pic.grey);
        if (previous) {
            const CutScores s = cutScores(*previous, cur);
            if (run.debug) note(score_line(t, s));
            if (is_cut(s, run.CUT_DIFF, run.CUT_CORR)) return t;
        }
        const std::optional<Observation> obs = track(*tracker, pic);
        if (!obs) return t;
        const double conf = obs->conf;  // widened from single precision
        if (!(skipFirst && i == 0)) say(track_line(t, obs->box, conf));
        if (const std::optional<double> stop = low_confidence(low, t, conf)) return stop;
        previous = cur;
    }
    return std::nullopt;
}

}  // namespace tv::boxfollow
