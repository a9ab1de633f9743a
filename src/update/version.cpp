/*
 * Parses semantic-version text into a Version and ranks two Versions by precedence. parse_version
 * drops an optional leading v and checks, then discards, the build metadata after the first '+'.
 * It then collects the pre-release identifiers after the first '-' and requires exactly three
 * numeric core parts; the helpers above it check characters and split on a separator.
 * compare_versions decides by major, minor and patch, then by whether a pre-release is present,
 * then identifier by identifier, and last by identifier count.
 */
#include "update/version.h"

#include <charconv>

namespace tavlo::update {
namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool identifier_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A numeric part: digits, no leading zero unless it is "0".
std::optional<std::uint64_t> number(std::string_view s) {
    // Rejects leading zeros such as "01"; from_chars also fails on values past the uint64 range,
    // so an overflowing part gives nullopt too.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and "" gives one empty piece, which the
// identifier checks then reject.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.')) {
            if (!identifier_chars(id)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    Version v;
    // Example "v1.2.3-rc.1+b.5": the build part "b.5" is checked and cut, pre becomes {"rc","1"}
    // and the core "1.2.3" gives 1, 2 and 3.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!identifier_chars(id)) return std::nullopt;
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]);
    auto minor = number(core[1]);
    auto patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare_versions(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A pre-release ranks below its release.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    // Shared positions are compared first; when they all match, the version with fewer identifiers
    // ranks lower, so "alpha" is below "alpha.1".
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        bool xn = all_digits(x);
        bool yn = all_digits(y);
        if (xn && yn) {
            // Equal-length digit strings without leading zeros compare as numbers.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (x != y) {
            // Non-numeric identifiers compare byte by byte, so "Beta" sorts below "alpha".
            return x < y ? -1 : 1;
        }
    }
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

}  // namespace tavlo::update
