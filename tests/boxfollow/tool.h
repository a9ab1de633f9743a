// Runs the real boxfollow binary (path in $BOXFOLLOW) and collects what it wrote.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tv::test {

struct ToolResult {
    int status = -1;  // exit status, or 128 + signal; -1 when it could not be started
    std::string out, err;
    std::vector<std::string> lines;  // stdout split at line feeds (no empty last piece)
};

// Runs boxfollow with args (without the program name) to its end. The environment is the test's
// own without any TV_TRACK_* variable, plus set (an empty value sets the variable empty).
ToolResult run_boxfollow(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& set = {});

// One parsed track line.
struct Track {
    double t, x, y, w, h, conf;
};
// nullopt when line is not exactly {"t":..,"x":..,"y":..,"w":..,"h":..,"conf":..} (that key order,
// no spaces).
std::optional<Track> parse_track(const std::string& line);

double iou(double ax, double ay, double aw, double ah, double bx, double by, double bw, double bh);

// The seed JSON of a box seed.
std::string box_json(double at, double x, double y, double w, double h);

}  // namespace tv::test
