// One run's state and the frame loop. Each frame of the range gets a mask from its source, is
// shaped, composed, encoded and written, in presentation order. The work overlaps across frames:
// a reader thread decodes ahead and prepares the person model's input, worker threads each run
// the model (one session shared by all), smooth the map against the frame before (one frame at a
// time, in order), bring it to the frame's size and shape, compose and encode the frame, and the
// main thread writes each PNG the moment it and all before it are done. At most workers + 3
// frames are in flight, and no more than fit the picture budget (tv::PICTURE_BUDGET) at once, so
// memory grows neither with the length of the range nor with the frame size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "common/video.h"
#include "instances.h"
#include "person.h"
#include "shape.h"
#include "temporal.h"
#include "upsample.h"

namespace tv::mattecut {

inline constexpr unsigned MAX_PERSON_WORKERS = 6;

// What one worker runs: the model the Select's kind needs.
struct Sources {
    std::optional<PersonSource> person;       // for "person"
    std::optional<InstanceSource> instances;  // for every other kind
};

// A frame's reused buffer: buf (the mask, bw x bh bytes, allocated at the first frame and again
// only when the frame size changes).
struct Encoder {
    std::vector<std::uint8_t> buf;
    int bw = 0;
    int bh = 0;
};

struct Run {
    Args args;
    std::vector<Sources> workers;  // one per worker thread
    MaskHistory history;           // the smoothed map of the frame last settled
    bool said = false;             // the size note is out
    bool fellBack = false;         // "fallback person" is out
};

// Keeps the memory a frame frees in the heap for the next one (see run.cpp); the program calls it
// first thing, and so does the benchmark to time the steps as the program runs them.
void keep_working_memory();

enum class SourceChoice { person, instances, fallback_person };

// "person" always uses the person source; any other kind the instance source when there is one,
// else the person source (announced once with "fallback person").
SourceChoice choose_source(const std::string& kind, bool have_instances);

// How many workers a kind gets. The person model is small: several frames at once, each mostly on
// its worker's own thread, beat one frame spread over every core. ISNet is large and slow: one
// run at a time, spread over the inference pool, and a second worker to cut the frame before by
// colour meanwhile.
int worker_count(const std::string& kind, unsigned cores);

// Loads the model the Select's kind needs, once, shared by the workers. An Error (Stage::setting
// or Stage::model) when its size setting is invalid or it cannot be used.
tv::Status load_sources(Run& run, int workers);

// The input the reader prepares for a frame of w x h: the person model's, when the kind chooses
// that source; an empty size otherwise (the instance source makes its own).
InputSpec input_spec(const Args& args, const Sources& sources, int w, int h);

// One frame's mask on its way to the frame's size: the model's map over `area` of the frame, at
// the model's resolution, and the luma guide of that area; in person mode also the maps of the
// small people, each over its own crop (see refine_small_people), added to the mask there.
struct MaskPart {
    cv::Mat map;  // CV_32F 0..1
    cv::Rect area;
    Guide guide;
};
struct MaskWork {
    cv::Mat map;  // CV_32F 0..1; empty: no mask
    cv::Rect area;
    Guide guide;
    std::vector<MaskPart> crops;
};

// The map of a frame at time t from the source its kind chooses (input: as input_spec asked).
MaskWork infer_mask(const Args& args, const Sources& sources, const tv::FrameView& frame,
                    const cv::Mat& input, double t);

// Smooths the map, and each crop's map, against the frames before; frames must come one at a
// time, in order.
void settle_mask(MaskHistory& history, MaskWork& work);

// The settled map at the frame's size (8-bit, 0 outside the area), or none.
RawMask finish_mask(const MaskWork& work, int w, int h);

// The three steps above on one frame, for callers without a pipeline.
RawMask frame_mask(const Args& args, const Sources& sources, MaskHistory& history,
                   const tv::FrameView& frame, double t);

// Shapes raw into the encoder's buf for the frame's size and encodes the matte (the frame's colour,
// buf as its alpha) as one PNG file into png. An Error when the matte cannot be encoded.
tv::Status encode_frame(Encoder& enc, const tv::FrameView& frame, const RawMask& raw,
                        const tv::Opts& opts, std::vector<std::uint8_t>& png);

// Reads, masks and writes the frames of [from, to) until the loop ends: no further frame, a
// frame without a picture, or a frame at or after to - tv::TIME_SLACK. Returns the exit status
// (0), or ends the run: "read failed: ..." (status 1) when the reader failed, "encode failed: ..."
// (status 1) when a matte cannot be encoded, "output failed: ..." when standard output fails.
int run_frames(Run& run, tv::RangeReaderPtr reader);

}  // namespace tv::mattecut
