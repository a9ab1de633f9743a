/*
 * Turns the command line into Args, checking video, from, to, select and opts in that order and
 * returning nullopt at the first that fails, so nothing later is parsed for a rejected run.
 */
#include "args.h"

#include "common/numbers.h"

namespace tv::mattecut {

std::optional<Args> check_args(int argc, const char* const* argv) {
    if (argc < 6) return std::nullopt;
    Args a;
    a.video = argv[1];
    const auto from = tv::parse_number(argv[2]);
    if (!from) return std::nullopt;
    const auto to = tv::parse_number(argv[3]);
    if (!to) return std::nullopt;
    // Equal bounds are rejected too: from 5 and to 5 give an empty range.
    if (!(*from < *to)) return std::nullopt;
    auto select = tv::decode_select(argv[4]);
    if (!select) return std::nullopt;
    auto opts = tv::decode_opts(argv[5]);
    if (!opts) return std::nullopt;
    a.from = *from;
    a.to = *to;
    a.select = std::move(*select);
    a.opts = std::move(*opts);
    return a;
}

}  // namespace tv::mattecut
