/*
 * Parses the command line into Args and builds the seed box from a point or box seed. The seed
 * rules work in bottom-left coordinates and clamp only position, never size; main then cuts the
 * box with cut_to_picture, flips it once, and tests it with big_enough. The file also makes the
 * forward and backward lists of sampled times and copies the process environment into an Env map.
 */
#include "boxfollow/seeds.h"

#include <algorithm>
#include <cmath>

#include "common/numbers.h"

// The C runtime's environment array, which capture_env walks.
extern char** environ;

namespace tv::boxfollow {

Box flip(const Box& b) {
    return {b.x, 1 - (b.y + b.h), b.w, b.h};
}

std::optional<Args> parse_args(int argc, const char* const* argv) {
    if (argc < 6) return std::nullopt;
    Args a;
    a.video = argv[1];
    const std::optional<double> from = parse_number(argv[2]);
    if (!from) return std::nullopt;
    const std::optional<double> to = parse_number(argv[3]);
    if (!to) return std::nullopt;
    const std::optional<double> step = parse_number(argv[4]);
    // Written as !(step > 0) so that a NaN step is also refused.
    if (!step || !(*step > 0)) return std::nullopt;
    std::optional<Seed> seed = decode_seed(argv[5]);
    if (!seed) return std::nullopt;
    a.from = *from;
    a.to = *to;
    a.step = *step;
    a.seed = std::move(*seed);
    return a;
}

Box point_seed(const Seed& s, double width, double height) {
    // On a 1920 x 1080 picture the side is 129.6 px, so w is 0.0675 and h is 0.12.
    const double side = POINT_SIDE * std::min(width, height);
    const double w = side / width;
    const double h = side / height;
    const double cx = s.x.value_or(0.5);
    const double cy = s.y ? 1 - *s.y : 0.5;  // from the bottom edge
    return {clamp01(cx - w / 2), clamp01(cy - h / 2), w, h};
}

Box box_seed(const Seed& s) {
    const double w = s.w.value_or(BOX_DEFAULT_SIDE);
    const double h = s.h.value_or(BOX_DEFAULT_SIDE);
    const double left = clamp01(s.x.value_or(0));
    // A seed y of 0.3 with h 0.1 gives a bottom of 0.6. With no y the box touches the picture's
    // top edge.
    const double bottom = clamp01((s.y ? 1 - *s.y : 1) - h);
    return {left, bottom, w, h};
}

Box cut_to_picture(const Box& b) {
    // A box with a NaN in it (never from a seed; conceivably from a detector) covers nothing.
    if (std::isnan(b.x) || std::isnan(b.y) || std::isnan(b.w) || std::isnan(b.h)) return {};
    const double l = std::fmax(b.x, 0);
    const double t = std::fmax(b.y, 0);
    const double r = std::fmin(b.x + b.w, 1);
    const double bo = std::fmin(b.y + b.h, 1);
    // With no overlap the box keeps its clamped corner and gets zero size, which big_enough then
    // refuses.
    if (!(r > l) || !(bo > t)) return {l, t, 0, 0};
    return {l, t, r - l, bo - t};
}

bool big_enough(const Box& cut) {
    return cut.w > MIN_SEED_SIDE && cut.h > MIN_SEED_SIDE;
}

std::vector<double> forward_times(double seedAt, double to, double step) {
    std::vector<double> out;
    double t = seedAt;
    while (std::isfinite(t) && t <= to + TIME_EPSILON && out.size() < MAX_TIMES) {
        out.push_back(t);
        const double next = t + step;
        // A step too small to change t would otherwise loop until MAX_TIMES.
        if (next == t) break;
        t = next;
    }
    return out;
}

std::vector<double> backward_times(double seedAt, double from, double step) {
    std::vector<double> out;
    double t = seedAt;
    while (std::isfinite(t) && t >= from - TIME_EPSILON && out.size() < MAX_TIMES) {
        out.push_back(t);
        const double next = t - step;
        if (next == t) break;
        t = next;
    }
    return out;
}

Env capture_env() {
    Env env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        // Only the first '=' splits the entry, so a value may contain '='. Entries without one are
        // skipped.
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

std::optional<double> env_number(const Env& env, std::string_view name) {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return parse_number(it->second);
}

}  // namespace tv::boxfollow
