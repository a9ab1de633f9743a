// boxfollow <video> <from> <to> <step> <seed-json>: follows one region of a video forward and
// backward from a seed time and prints one JSON line per sampled time.
#include <malloc.h>

#include <optional>
#include <string>
#include <utility>

#include "boxfollow/faces.h"
#include "boxfollow/pass.h"
#include "boxfollow/run.h"
#include "common/numbers.h"
#include "common/out.h"
#include "models/models.h"

using namespace tv;
using namespace tv::boxfollow;

int main(int argc, char** argv) {
    init_tool_process();
    silence_opencv();
    // The tracker allocates and frees many picture-sized buffers per frame. With glibc's default
    // thresholds each one is a fresh mmap or a heap trim, and page faults cost more than the
    // tracking itself (measured: 98 ms against 28 ms per 1080p frame). Keep freed memory for reuse.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);

    std::optional<Args> args = parse_args(argc, argv);
    if (!args) fail(USAGE, 2);
    Run run;
    run.args = std::move(*args);
    const Seed& seed = run.args.seed;
    const std::string no_frame = "no frame at " + number_text(seed.at);

    Result<GrabberPtr> opened = open_grabber(run.args.video);
    if (!opened.ok()) fail(opened.error(), no_frame, 1);
    run.gen = std::move(*opened);
    if (const Status seeded = frame(run, seed.at, run.seedFrame); !seeded.ok())
        fail(seeded.error(), no_frame, 1);
    run.width = run.seedFrame.width();
    run.height = run.seedFrame.height();
    run.seedAt = seed.at;

    if (seed.kind == "face")
        face_seed(run);
    else if (seed.kind == "point")
        run.box = flip(cut_to_picture(point_seed(seed, run.width, run.height)));
    else
        run.box = flip(cut_to_picture(box_seed(seed)));
    run.box = cut_to_picture(run.box);
    if (!big_enough(run.box)) fail(OUTSIDE, 1);

    run.env = capture_env();
    run.cut_diff = env_number(run.env, "TV_TRACK_CUT").value_or(DEFAULT_CUT_DIFF);
    run.debug = run.env.contains("TV_TRACK_DEBUG");
    run.seedFrame = Picture{};  // not needed past the seed

    {
        const std::vector<double> fwd = forward_times(run.seedAt, run.args.to, run.args.step);
        if (const std::optional<double> stop = pass(run, fwd, false))
            say("lost " + number_text(r4(*stop)));
    }
    const std::vector<double> back = backward_times(run.seedAt, run.args.from, run.args.step);
    if (back.size() >= 2) {
        if (const std::optional<double> stop = pass(run, back, true))
            say("lostb " + number_text(r4(*stop)));
    }
    return 0;
}
