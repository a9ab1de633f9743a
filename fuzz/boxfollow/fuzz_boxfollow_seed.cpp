// boxfollow's argument and seed handling on arbitrary input: the number and seed checks, the seed
// boxes, the time lists and the face search's candidate list must end, stay bounded and keep
// their invariants whatever the numbers (huge, tiny, negative, infinite, not a number).
//
// Input: lines "from", "to", "step", "seed-json", "TV_TRACK_SEARCH value" (missing lines empty).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "boxfollow/candidates.h"
#include "boxfollow/seeds.h"
#include "common/numbers.h"

using namespace tv;
using namespace tv::boxfollow;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_list(const std::vector<double>& list, double seedAt, double sign) {
    check(list.size() <= MAX_TIMES);
    for (std::size_t i = 0; i < list.size(); ++i) {
        check(std::isfinite(list[i]));
        if (i > 0) check(sign * (list[i] - list[i - 1]) > 0);
    }
    if (!list.empty()) check(list[0] == seedAt);
}

void check_box(const Box& b) {
    const Box cut = cut_to_picture(b);
    check(cut.w >= 0 && cut.h >= 0 && cut.w <= 1 && cut.h <= 1);
    check(cut.x >= 0 && cut.y >= 0);
    if (big_enough(cut)) check(cut.x + cut.w <= 1 + 1e-12 && cut.y + cut.h <= 1 + 1e-12);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> fields(5);
    std::size_t f = 0;
    for (std::size_t i = 0; i < size && f < fields.size(); ++i) {
        if (data[i] == '\n')
            ++f;
        else
            fields[f] += static_cast<char>(data[i]);
    }
    const char* argv[] = {"boxfollow",       "clip.mp4",        fields[0].c_str(),
                          fields[1].c_str(), fields[2].c_str(), fields[3].c_str()};
    const std::optional<Args> args = parse_args(6, argv);
    if (!args) return 0;
    check(args->step > 0);
    const Seed& seed = args->seed;

    check_box(box_seed(seed));
    for (const auto& [W, H] : {std::pair{960.0, 540.0}, std::pair{1.0, 960.0}}) {
        const Box p = point_seed(seed, W, H);
        check(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1);
        check_box(p);
    }

    // The time lists at their real cost only when they are short; long ones are checked for
    // their bound and first elements.
    const std::vector<double> fwd = forward_times(seed.at, args->to, args->step);
    check_list(fwd, seed.at, 1);
    const std::vector<double> back = backward_times(seed.at, args->from, args->step);
    check_list(back, seed.at, -1);

    const double s = search_window(parse_number(fields[4]));
    const std::vector<double> c = candidate_times(seed.at, args->from, args->to, s);
    check(!c.empty() && c[0] == seed.at);
    check(c.size() <= 1 + 2 * static_cast<std::size_t>(MAX_SEARCH_STEPS));
    const double lower = args->from >= 0 ? args->from - 0.000000001 : -0.000000001;
    for (std::size_t i = 1; i < c.size(); ++i)
        check(c[i] >= lower && c[i] <= args->to + 0.000000001);
    for (std::size_t n = 1; n < 4; ++n) check(choose(n, seed.index) < n);
    return 0;
}
