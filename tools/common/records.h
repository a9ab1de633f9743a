// The tools' JSON records, decoded under their type rules: a wrong JSON type makes the record
// invalid, null counts as absent for optional keys, unknown keys are ignored, integers are
// accepted wherever a number is due.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// mattecut: which part of the picture is the subject.
struct Select {
    std::string kind;
    std::optional<double> x, y, w, h, at;
};

// mattecut: one time-stamped centre of a track.
struct Centre {
    double t = 0, x = 0, y = 0;
};

// mattecut: shaping options.
struct Opts {
    double feather = 1.2;
    bool invert = false;
    std::vector<Centre> track;
};

// boxfollow: where tracking starts.
struct Seed {
    std::string kind;
    std::optional<double> x, y, w, h;
    double at = 0;
    std::optional<std::int64_t> index;
};

// Each returns nullopt when the text is not a JSON object or breaks the record's rules.
std::optional<Select> decode_select(std::string_view json);
std::optional<Opts> decode_opts(std::string_view json);
std::optional<Seed> decode_seed(std::string_view json);

}  // namespace tv
