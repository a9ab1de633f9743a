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

// A box as fractions of the upright picture: left, top, width, height (origin top-left, y down).
// Every box of the tool is in these coordinates.
struct Box {
    double x = 0, y = 0, w = 0, h = 0;
};

// Between the above and bottom-left-origin coordinates (left, bottom, width, height), the same
// flip both ways. The rules of point and box seeds clamp a box's bottom edge and are worked in
// bottom-left coordinates up to the cut to the picture (a box of 1e308 loses its bottom edge to
// rounding when flipped before the cut); the cut box is flipped once.
Box flip(const Box& b);

struct Args {
    std::string video;
    double from = 0, to = 0, step = 0;
    Seed seed;
};

// Checks the arguments in order (count, from, to, step > 0, seed); nullopt means "usage", status 2.
// argv[0] is the program name.
std::optional<Args> parse_args(int argc, const char* const* argv);

// The side of a point seed's square, as a share of the picture's shorter side.
inline constexpr double POINT_SIDE = 0.12;
// The size of a box seed's missing width or height.
inline constexpr double BOX_DEFAULT_SIDE = 0.1;

// The seed box of a point seed: a square of POINT_SIDE of the shorter side of a width x height
// picture centred on the point (centre 0.5 where absent), its left and bottom edges clamped to
// the picture, its size kept. Bottom-left coordinates.
Box point_seed(const Seed& s, double width, double height);

// The seed box of a box seed: (x, y, w, h) with defaults 0, 0, 0.1, 0.1; left and bottom edges
// clamped to the picture, the size kept. Bottom-left coordinates.
Box box_seed(const Seed& s);

// The intersection with the unit square; an empty one has width and height 0. The same in either
// coordinates.
Box cut_to_picture(const Box& b);

// True when the cut box is more than MIN_SEED_SIDE wide and more than MIN_SEED_SIDE high.
inline constexpr double MIN_SEED_SIDE = 0.001;
bool big_enough(const Box& cut);

// A list never holds more times than this. Ordinary lists are far shorter (9 hours of 30 frames
// per second); the cap only ends lists that would otherwise not end (an infinite `to`, or a step
// that moves t by a denormal amount).
inline constexpr std::size_t MAX_TIMES = 1'000'000;

// seedAt, seedAt + step, ... (repeated addition) while t <= to + TIME_EPSILON. Stops early when t
// stops changing or leaves the finite numbers, or at MAX_TIMES.
std::vector<double> forward_times(double seedAt, double to, double step);

// seedAt, seedAt - step, ... (repeated subtraction) while t >= from - TIME_EPSILON, bounded the
// same way.
std::vector<double> backward_times(double seedAt, double from, double step);

// The process environment, captured once.
using Env = std::map<std::string, std::string, std::less<>>;
Env capture_env();

// The number in env[name], when present and a number text.
std::optional<double> env_number(const Env& env, std::string_view name);

}  // namespace tv::boxfollow
