/*
 * Test helpers that start the boxfollow executable named by $BOXFOLLOW, collect its exit status,
 * stdout and stderr, and split stdout into lines. The child's environment drops every TV_TRACK_
 * variable of the test process, and the caller's pairs are applied afterwards. Output lines are
 * then checked with parse_track and compared with iou, and box_json builds seed arguments.
 */
#include "tool.h"

#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/process.h"

extern char** environ;

namespace tv::test {

ToolResult run_boxfollow(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& set) {
    ToolResult r;
    const char* exe = std::getenv("BOXFOLLOW");
    // No process is started here, so status keeps its default of -1 and err carries the reason.
    if (exe == nullptr) {
        r.err = "BOXFOLLOW is not set";
        return r;
    }
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    EnvChanges env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // A nullopt entry removes the variable from the child's environment.
        if (entry.substr(0, 9) == "TV_TRACK_")
            env[std::string(entry.substr(0, entry.find('=')))] = std::nullopt;
    }
    // This runs after the removals, so a TV_TRACK_ name passed in set overrides its removal.
    for (const auto& [k, v] : set) env[k] = v;
    ProgramRun run = run_program(argv, "", env);
    r.status = run.status;
    r.out = std::move(run.out);
    r.err = std::move(run.err);
    std::size_t start = 0;
    // "a\nb" gives two lines, "a\n" gives one, and empty output gives none.
    while (start < r.out.size()) {
        const std::size_t nl = r.out.find('\n', start);
        if (nl == std::string::npos) {
            r.lines.push_back(r.out.substr(start));
            break;
        }
        r.lines.push_back(r.out.substr(start, nl - start));
        start = nl + 1;
    }
    return r;
}

std::optional<Track> parse_track(const std::string& line) {
    if (line.find(' ') != std::string::npos) return std::nullopt;
    // With exceptions off, bad JSON yields a discarded value, which is not an object and is
    // rejected below. ordered_json keeps the text's key order, so the loop can match keys by
    // position.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!j.is_object() || j.size() != 6) return std::nullopt;
    static const char* keys[] = {"t", "x", "y", "w", "h", "conf"};
    double v[6];
    int i = 0;
    for (auto it = j.begin(); it != j.end(); ++it, ++i) {
        // is_number_float rejects integer literals, so "1" fails where "1.0" passes.
        if (it.key() != keys[i] || !it.value().is_number_float()) return std::nullopt;
        v[i] = it.value().get<double>();
    }
    return Track{v[0], v[1], v[2], v[3], v[4], v[5]};
}

double iou(double ax, double ay, double aw, double ah, double bx, double by, double bw, double bh) {
    // For a=(0,0,2,2) and b=(1,1,2,2): ix=1, iy=1, inter=1, union=4+4-1=7, so iou is 1/7.
    const double ix = std::max(0.0, std::min(ax + aw, bx + bw) - std::max(ax, bx));
    const double iy = std::max(0.0, std::min(ay + ah, by + bh) - std::max(ay, by));
    const double inter = ix * iy;
    const double uni = aw * ah + bw * bh - inter;
    // Two empty boxes give 0 instead of dividing by zero.
    return uni > 0 ? inter / uni : 0;
}

std::string box_json(double at, double x, double y, double w, double h) {
    nlohmann::json j{{"kind", "box"}, {"at", at}, {"x", x}, {"y", y}, {"w", w}, {"h", h}};
    return j.dump();
}

}  // namespace tv::test
