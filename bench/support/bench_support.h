// What the tools' benchmarks share: a program timed to its end, and the 1080p clips they run on.
#pragma once

#include <string>
#include <vector>

namespace tv::bench {

struct TimedRun {
    int status = -1;     // exit status, or 128 + signal; -1 when it could not be started
    double seconds = 0;  // wall time from the start to the end
    long peak_kib = 0;   // the largest resident set it reached
};

// Runs argv (argv[0] searched in PATH, no shell) to its end with standard input and output on
// /dev/null: the figures are not swayed by a reader. Standard error stays the bench's own when
// keep_err, else it goes to /dev/null too.
TimedRun timed_run(const std::vector<std::string>& argv, bool keep_err = true);

// opencv-doc's street scene (vtest.avi, people 0.15 to 0.3 of the frame's height) looped to
// `seconds`, scaled to 1920x1080 at 30 fps with light moving grain so every frame is a real
// decode; H.264 with a fixed GOP of 250. Made once into the test media folder; empty when ffmpeg
// fails (its message is printed).
std::string street_clip(int seconds);

// A still picture held for `seconds` at 30 fps, through the ffmpeg filter vf (which must give
// 1920x1080); H.264 with a fixed GOP of 250. Made once, empty on failure, as street_clip.
std::string picture_clip(const std::string& picture, int seconds, const std::string& vf);

}  // namespace tv::bench
