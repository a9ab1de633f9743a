// The tools' output boundary: every line or image leaves in one write, unbuffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"

namespace tv {

// Call first in main. Silences FFmpeg's own logging, so standard error carries only the tools' own
// lines (tools/models silences OpenCV's), and makes a closed output an error value, not SIGPIPE.
void init_tool_process();

// Writes all bytes to fd, retrying on EINTR and short writes. False on any other error.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// text + '\n' to standard output in one write. A closed or failing output ends the run.
void say(std::string_view text);

// text + '\n' to standard error in one write; the run goes on.
void note(std::string_view text);

// message + '\n' to standard error in one write, then ends the process with status.
[[noreturn]] void fail(std::string_view message, int status = 1);

// The same for a failure: when TV_DEBUG is set to a non-empty value, a line "debug: " + describe(e)
// comes first, naming the step, the time reached and the library's own text; message stays the
// tool's fixed line.
[[noreturn]] void fail(const Error& e, std::string_view message, int status = 1);

// One complete binary record (a PNG file) to standard output; a failing output ends the run.
void emit(std::span<const std::uint8_t> bytes);

}  // namespace tv
