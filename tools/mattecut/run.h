// One run's state and the frame loop: each frame of the range gets a mask from its source, is
// shaped, composed and written before the next one is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "common/video.h"
#include "sources.h"

namespace mattecut {

struct Run {
    Args args;
    std::optional<PersonSource> person;       // loaded for "person"
    std::optional<InstanceSource> instances;  // loaded for every other kind
    bool said = false;                        // the size note is out
    bool fellBack = false;                    // "fallback person" is out
    std::vector<std::uint8_t> buf;            // the mask, bw x bh bytes, reused from frame to frame
    int bw = 0;
    int bh = 0;
    double t = 0;  // the time of the frame being processed; from before the first
    std::vector<std::uint8_t> matte;  // reused compose and PNG buffers
    std::vector<std::uint8_t> png;
};

enum class SourceChoice { person, instances, fallback_person };

// "person" always uses the person source; any other kind the instance source when there is one,
// else the person source (announced once with "fallback person").
SourceChoice choose_source(const std::string& kind, bool have_instances);

// Loads the model the Select's kind needs. An error text when it cannot be used.
std::optional<std::string> load_sources(Run& run);

// The raw mask of one frame from the source its kind chooses.
RawMask frame_mask(Run& run, const tv::FrameView& frame);

// The whole per-frame step: size note, buf for the frame's size, mask, shape, compose, write.
void process_frame(Run& run, const tv::FrameView& frame);

// Reads and processes the frames of [from, to) until one of the loop's ends. The exit status:
// 0, or 1 after writing "read failed: ..." when the reader failed.
int run_frames(Run& run, tv::RangeReader& reader);

}  // namespace mattecut
