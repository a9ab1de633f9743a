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
    Status copied = to_picture(**view, p);
    if (!copied.ok()) copied.error().time = t;
    return copied;
}

std::optional<double> low_confidence(LowRun& run, double t, double conf) {
    if (conf < LOW_CONF) {
        if (!run.start) run.start = t;
        if (std::abs(t - *run.start) >= LOW_SPAN) return run.start;
    } else {
        run.start.reset();
    }
    return std::nullopt;
}

std::string track_line(double t, const Box& b, double conf) {
    return "{\"t\":" + number_text(r4(t)) + ",\"x\":" + number_text(r4(b.x)) +
           ",\"y\":" + number_text(r4(b.y)) + ",\"w\":" + number_text(r4(b.w)) +
           ",\"h\":" + number_text(r4(b.h)) + ",\"conf\":" + number_text(r4(conf)) + "}";
}

std::vector<double> between(double from, double to, double gap) {
    std::vector<double> out;
    const double span = std::abs(to - from);
    if (!(span > gap) || !(gap > 0)) return out;
    const double parts = std::ceil(span / gap - TIME_EPSILON);
    // Far more pictures than any video has between two samples: the list stays bounded.
    if (!(parts < 100000)) return out;
    const int n = static_cast<int>(parts);
    for (int j = 1; j < n; ++j) out.push_back(from + (to - from) * j / n);
    return out;
}

std::optional<double> pass(Run& run, const std::vector<double>& times, bool skipFirst) {
    const TrackerPtr tracker = new_tracker(run.box);
    if (times.empty()) return std::nullopt;
    std::optional<Thumb> previous;
    std::optional<double> tracked_at;  // the time of the last picture the tracker saw
    // That picture's own frame time, and what the tracker said on it. A video of fewer frames a
    // second than the step or MAX_TRACK_GAP asks for shows one frame at several listed or
    // in-between times (at 10 frames a second, every frame three times between samples 0.1 s
    // apart): the tracker sees each frame once, so its course is measured per frame.
    std::optional<double> tracked_frame;
    std::optional<Observation> last;
    LowRun low;
    Picture pic;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i];
        // Pictures between the previous sample and this one, grabbed in order and only tracked:
        // no line, no cut test, no part in the low-confidence rule.
        bool failed = false;
        if (tracked_at)
            for (const double m : between(*tracked_at, t, MAX_TRACK_GAP)) {
                if (!frame(run, m, pic).ok()) continue;
                if (pic.time == tracked_frame) continue;
                last = track(*tracker, pic);
                tracked_frame = pic.time;
                if (!last) {
                    failed = true;
                    break;
                }
            }
        if (!frame(run, t, pic).ok()) continue;
        const Thumb cur = thumb(pic.grey);
        if (previous) {
            const CutScores s = cutScores(*previous, cur);
            if (run.debug) note(score_line(t, s));
            if (is_cut(s, run.cut_diff)) return t;
        }
        if (failed) return t;
        const std::optional<Observation> obs =
            last && pic.time == tracked_frame ? last : track(*tracker, pic);
        if (!obs) return t;
        last = obs;
        tracked_frame = pic.time;
        tracked_at = t;
        const double conf = obs->conf;  // widened from single precision
        if (!(skipFirst && i == 0)) say(track_line(t, obs->box, conf));
        if (const std::optional<double> stop = low_confidence(low, t, conf)) return stop;
        previous = cur;
    }
    return std::nullopt;
}

}  // namespace tv::boxfollow
