// The shell's lines on standard error. Each line is written whole by one write_all, so lines of
// different threads never interleave and a closed standard error never raises SIGPIPE.
#pragma once

#include <string_view>

namespace tavlo {

// line and a line feed.
void write_stderr_line(std::string_view line);

// The shell's own diagnostic line: "[desktop] " + text.
void log_line(std::string_view text);

}  // namespace tavlo
