// One run's state and the frame loop. Each frame of the range gets a mask from its source, is
// shaped, composed, encoded and written, in presentation order. The work overlaps across frames:
// a reader thread decodes ahead and prepares the model's input, worker threads each run the
// model (one session shared by all) and shape, compose and encode a frame, and the main thread
// writes each PNG the moment it and all before it are done. At most workers + 3 frames are in
// flight, and no more than fit the picture budget (tv::PICTURE_BUDGET) at once, so memory grows
// neither with the length of the range nor with the frame size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "common/video.h"
#include "sources.h"

namespace mattecut {

inline constexpr unsigned MAX_PERSON_WORKERS = 6;

// What one worker runs: the model the Select's kind needs.
struct Sources {
    std::optional<PersonSource> person;       // for "person"
    std::optional<InstanceSource> instances;  // for every other kind
};

// A frame's reused buffers: buf (the mask, bw x bh bytes, allocated at the first frame and again
// only when the frame size changes) and the matte.
struct Encoder {
    std::vector<std::uint8_t> buf;
    int bw = 0;
    int bh = 0;
    std::vector<std::uint8_t> matte;
};

struct Run {
    Args args;
    std::vector<Sources> workers;  // one per worker thread
    bool said = false;             // the size note is out
    bool fellBack = false;         // "fallback person" is out
};

enum class SourceChoice { person, instances, fallback_person };

// "person" always uses the person source; any other kind the instance source when there is one,
// else the person source (announced once with "fallback person").
SourceChoice choose_source(const std::string& kind, bool have_instances);

// How many workers a kind gets. The person model is small: several frames at once, each mostly on
// its worker's own thread, beat one frame spread over every core. ISNet is large and slow: one
// frame at a time, spread over the inference pool.
int worker_count(const std::string& kind, unsigned cores);

// Loads the model the Select's kind needs, once, shared by the workers. An error text when it cannot be used.
std::optional<std::string> load_sources(Run& run, int workers);

// The input of the model the kind chooses, for model_input.
InputSpec input_spec(const Args& args, const Sources& sources);

// The raw mask of a frame at time t from the source its kind chooses, given that model's input.
RawMask frame_mask(const Args& args, Sources& sources, const cv::Mat& input, double t);

// Shapes raw into the encoder's buf for the frame's size, composes the matte and encodes it as
// one PNG file into png. An Error when the matte cannot be encoded.
tv::Status encode_frame(Encoder& enc, const tv::FrameView& frame, const RawMask& raw,
                        const tv::Opts& opts, std::vector<std::uint8_t>& png);

// Reads, masks and writes the frames of [from, to) until the loop ends: no further frame, a
// frame without a picture, or a frame at or after to - tv::TIME_SLACK. Returns the exit status
// (0), or ends the run: "read failed: ..." (status 1) when the reader failed, "encode failed: ..."
// (status 1) when a matte cannot be encoded, "output failed: ..." when standard output fails.
int run_frames(Run& run, tv::RangeReaderPtr reader);

}  // namespace mattecut
