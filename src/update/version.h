// Semantic versions (MAJOR.MINOR.PATCH[-pre.release][+build]) and their precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // dot-separated pre-release identifiers, empty for a release
};

// A leading "v" is accepted; build metadata after "+" is ignored. nullopt when malformed.
std::optional<Version> parse_version(std::string_view text);
// <0, 0 or >0 as a has lower, equal or higher precedence than b.
int compare_versions(const Version& a, const Version& b);

}  // namespace tavlo::update
