// boxfollow's passes on a 1080p H.264 clip (GOP 250, 30 fps), step = one frame, side by side
// with the limit (plain sequential decode of the same frames) and with the tracker alone on
// pre-decoded pictures; then the face search's worst case (21 candidate times, nobody in the
// picture) and the peak memory of a 10 s and a 60 s pass.
//
// usage: taskset -c 0,1 boxfollow_pass_bench     (2 cores, as the goal is stated for)
// The clips are made once with the ffmpeg program into the test media folder (bench/support).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "boxfollow/picture.h"
#include "boxfollow/tracker.h"
#include "common/video.h"

using namespace tv;
using namespace tv::boxfollow;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const std::string CAT = "/usr/lib/python3/dist-packages/skimage/data/chelsea.png";

const std::string SEED = R"("x":0.02,"y":0.05,"w":0.16,"h":0.2})";  // the building, top left

}  // namespace

int main() {
    const std::string bf = BOXFOLLOW_EXE;
    const std::string clip = tv::bench::street_clip(10);
    if (clip.empty()) {
        std::fprintf(stderr, "cannot make the 1080p clip\n");
        return 1;
    }
    const double step = 1.0 / 30;
    const std::string step_text = std::to_string(step);
    const int n = 300;

    // The limit: every frame decoded in order and turned into BGRA (no scaling).
    double decode_s = 0;
    {
        const auto t0 = Clock::now();
        Result<RangeReaderPtr> r = open_range(clip, 0, 10);
        int frames = 0;
        for (; r.ok(); ++frames) {
            const auto next = next_frame(**r);
            if (!next.ok() || !*next) break;
        }
        decode_s = since(t0);
        std::printf("sequential decode     %4d frames  %6.2f s  %6.1f frames/s\n", frames, decode_s,
                    frames / decode_s);
    }
    // The grabber alone on the pass's times, forward and backward.
    for (const bool backward : {false, true}) {
        Result<GrabberPtr> g = open_grabber(clip);
        const auto t0 = Clock::now();
        int got = 0;
        for (int i = 0; i < n && g.ok(); ++i) {
            const double t = backward ? (n - 1 - i + 0.5) * step : (i + 0.5) * step;
            if (const auto v = grab(**g, t); v.ok() && *v) ++got;
        }
        const double s = since(t0);
        std::printf("grabber %-8s      %4d frames  %6.2f s  %6.1f frames/s\n",
                    backward ? "backward" : "forward", got, s, got / s);
    }
    // The tracker alone on pre-decoded pictures (the first 100 frames).
    {
        Result<GrabberPtr> g = open_grabber(clip);
        std::vector<Picture> pics;
        for (int i = 0; i < 100 && g.ok(); ++i) {
            Picture p;
            if (auto f = grab(**g, (i + 0.5) * step); f.ok() && *f && to_picture(**f, p).ok())
                pics.push_back(p);
        }
        TrackerPtr t = new_tracker({0.02, 1 - 0.05 - 0.2, 0.16, 0.2});
        const auto t0 = Clock::now();
        double conf = 1;
        for (const Picture& p : pics)
            if (auto o = track(*t, p)) conf = std::min(conf, static_cast<double>(o->conf));
        const double s = since(t0);
        std::printf(
            "tracker alone         %4zu frames  %6.2f s  %6.1f frames/s  (lowest conf %.2f)\n",
            pics.size(), s, pics.size() / s, conf);
    }
    // The whole tool: a forward pass and a backward pass of 300 samples each.
    const tv::bench::TimedRun fwd = tv::bench::timed_run(
        {bf, clip, "0", "10", step_text, R"({"kind":"box","at":0.0166667,)" + SEED});
    const tv::bench::TimedRun back = tv::bench::timed_run(
        {bf, clip, "0", "9.98", step_text, R"({"kind":"box","at":9.9833333,)" + SEED});
    const double fwd_s = fwd.seconds, back_s = back.seconds;
    std::printf("boxfollow forward     %4d samples %6.2f s  %6.1f samples/s  (%.2fx decode time)\n",
                n, fwd_s, n / fwd_s, fwd_s / decode_s);
    std::printf("boxfollow backward    %4d samples %6.2f s  %6.1f samples/s  (%.2fx forward)\n", n,
                back_s, n / back_s, back_s / fwd_s);

    // Face search, worst case: nobody, 21 candidates, both phases.
    if (const std::string cat = tv::bench::picture_clip(CAT, 5, "scale=1920:1080"); !cat.empty()) {
        const tv::bench::TimedRun r =
            tv::bench::timed_run({bf, cat, "0", "5", "0.1", R"({"kind":"face","at":2.5})"});
        std::printf(
            "face search, nobody   21 candidates %6.2f s  %6.1f ms per candidate (status %d)\n",
            r.seconds, r.seconds * 1000 / 21, r.status);
    }

    // Peak memory of a 60 s pass against a 10 s one.
    if (const std::string long_clip = tv::bench::street_clip(60); !long_clip.empty()) {
        const tv::bench::TimedRun r = tv::bench::timed_run(
            {bf, long_clip, "0", "60", step_text, R"({"kind":"box","at":0.0166667,)" + SEED});
        std::printf(
            "peak memory           10 s pass %6.1f MB   60 s pass %6.1f MB  (60 s pass: %.1f "
            "samples/s)\n",
            fwd.peak_kib / 1024.0, r.peak_kib / 1024.0, 1800 / r.seconds);
    }
    return 0;
}
