/*
 * Builds the one-line text of an Error: the stage's name, the time reached when there is one, then
 * the error's own text.
 */
#include "common/error.h"

#include "common/numbers.h"

namespace tv {

std::string_view stage_name(Stage stage) {
    switch (stage) {
        case Stage::open:
            return "open";
        case Stage::demux:
            return "demux";
        case Stage::decode:
            return "decode";
        case Stage::convert:
            return "convert";
        case Stage::encode:
            return "encode";
        case Stage::output:
            return "output";
        case Stage::setting:
            return "setting";
        case Stage::model:
            return "model";
    }
    // Reached only for a value outside the listed stages, since each listed stage returns above.
    return "unknown";
}

std::string describe(const Error& e) {
    std::string line(stage_name(e.stage));
    // NO_TIME is NaN, so a failure with no time gives a line like "open: text".
    if (std::isfinite(e.time)) line += " at " + number_text(r4(e.time)) + " s";
    line += ": ";
    line += e.text;
    return line;
}

}  // namespace tv
