// The command line, the seed box and the time lists of one boxfollow run.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"

namespace tv::boxfollow {

inline constexpr std::string_view USAGE = "usage: boxfollow <video> <from> <to> <step> <seed-json>";
inline constexpr std::string_view OUTSIDE = "the seed box is outside the picture";

// A box as fractions of the upright picture. Tracker coordinates (origin bottom-left, y up:
// left, bottom, width, height) unless a function says otherwise.
struct Box {
    double x = 0, y = 0, w = 0, h = 0;
};

// Picture coordinates (origin top-left, y down) <-> tracker coordinates; the same flip both ways.
Box flip(const Box& b);

struct Args {
    std::string video;
    double from = 0, to = 0, step = 0;
    Seed seed;
};

// Checks the arguments in order (count, from, to, step > 0, seed); nullopt means "usage", status 2.
// argv[0] is the program name.
std::optional<Args> parse_args(int argc, const char* const* argv);

// The seed box of a point seed: a square of 12 % of the shorter side of a W x H picture centred
// on the point (centre 0.5 where absent), its corner clamped to the picture, its size kept.
Box point_seed(const Seed& s, double W, double H);

// The seed box of a box seed: (x, y, w, h) in picture coordinates with defaults 0, 0, 0.1, 0.1;
// left and bottom clamped to the picture, the size kept.
Box box_seed(const Seed& s);

// The intersection with the unit square; an empty one has width and height 0.
Box cut_to_picture(const Box& b);

// True when the cut box is more than 0.001 wide and more than 0.001 high.
bool big_enough(const Box& cut);

// A list never holds more times than this. Ordinary lists are far shorter (9 hours of 30 frames
// per second); the cap only ends lists that would otherwise not end (an infinite `to`, or a step
// that moves t by a denormal amount).
inline constexpr std::size_t MAX_TIMES = 1'000'000;

// seedAt, seedAt + step, ... (repeated addition) while t <= to + 1e-9. Stops early when t stops
// changing or leaves the finite numbers, or at MAX_TIMES.
std::vector<double> forward_times(double seedAt, double to, double step);

// seedAt, seedAt - step, ... (repeated subtraction) while t >= from - 1e-9, bounded the same way.
std::vector<double> backward_times(double seedAt, double from, double step);

// The process environment, captured once.
using Env = std::map<std::string, std::string, std::less<>>;
Env capture_env();

// The number in env[name], when present and a number text.
std::optional<double> env_number(const Env& env, std::string_view name);

}  // namespace tv::boxfollow
