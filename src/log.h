// The shell's lines on standard error. Each line is written whole by one write_all, so lines of
// different threads never interleave and a closed standard error never raises SIGPIPE.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace tavlo {

// line and a line feed.
void write_stderr_line(std::string_view line);

// The shell's own diagnostic line: "[desktop] " + text.
void log_line(std::string_view text);

// For a failure the user is told about: when TAVLO_DEBUG is set to a non-empty value, the text of
// one more log line, "debug: " + step + ": " + text, saying where it came from; else nothing.
// What the user is shown never changes.
std::optional<std::string> debug_line(const Error& error);
// That line, if asked for, as the shell's own log line; written before the failure's own line.
void log_debug(const Error& error);

}  // namespace tavlo
