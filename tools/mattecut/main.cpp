// mattecut video from to select-json opts-json: writes every frame of [from, to) as a PNG whose
// alpha is the subject's mask, back to back on standard output.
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
    tv::mattecut::keep_working_memory();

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
