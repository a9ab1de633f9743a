// The command line of a run: the five arguments, checked in order before anything is opened.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/records.h"

namespace tv::mattecut {

inline constexpr std::string_view USAGE =
    "usage: mattecut <video> <from> <to> <select-json> <opts-json>";

struct Args {
    std::string video;
    double from = 0;
    double to = 0;
    tv::Select select;
    tv::Opts opts;
};

// nullopt for fewer than five arguments, a from or to that is not a number, from not less than to
// (not-a-number fails that test), or an invalid Select or Opts. Arguments after the fifth are
// ignored.
std::optional<Args> check_args(int argc, const char* const* argv);

}  // namespace tv::mattecut
