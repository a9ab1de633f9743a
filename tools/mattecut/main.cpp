// mattecut video from to select-json opts-json: writes every frame of [from, to) as a PNG whose
// alpha is the subject's mask, back to back on standard output.
#include <malloc.h>

#include <cstdlib>

#include <opencv2/core/utility.hpp>

#include "args.h"
#include "common/out.h"
#include "common/video.h"
#include "models/models.h"
#include "run.h"

int main(int argc, char** argv) {
    tv::init_tool_process();
    tv::silence_opencv();
    // Every frame allocates and frees its working pictures again (OpenCV's temporaries, the
    // model's tensors, megabytes each). By default glibc gives the large ones back to the kernel
    // at each free and takes them again, a page fault per 4 KiB, on the next frame: 2800 faults
    // and about 7 ms of kernel time per 1080p frame (about 500 and 2.5 ms kept). Kept in the
    // heap, they serve the next frame, so the peak stays that of the frames in flight. Advice only:
    // a malloc without these options (a sanitizer's) just goes on as before.
    (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest allowed value
    (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);

    std::optional<tv::mattecut::Args> args = tv::mattecut::check_args(argc, argv);
    if (!args) tv::fail(tv::mattecut::USAGE, 2);

    tv::Result<tv::RangeReaderPtr> reader = tv::open_range(args->video, args->from, args->to);
    if (!reader.ok()) tv::fail(reader.error(), "no video track", 1);

    tv::mattecut::Run run;
    run.args = std::move(*args);
    // The cores this process may use (its affinity), not every core of the machine.
    const int workers = tv::mattecut::worker_count(run.args.select.kind, tv::usable_cores());
    if (const tv::Status loaded = tv::mattecut::load_sources(run, workers); !loaded.ok())
        tv::fail(loaded.error(), loaded.error().text, 1);
    // Each person worker resizes and shapes on its own core; OpenCV's own threads would only
    // contend with them. The one ISNet worker keeps them all.
    if (workers > 1) cv::setNumThreads(1);

    return tv::mattecut::run_frames(run, std::move(*reader));
}
