/*
 * Writes the shell's standard-error lines; the debug line is added only when TAVLO_DEBUG is set to
 * a non-empty value.
 */
#include "log.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "spawn.h"

namespace tavlo {

void write_stderr_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    write_all(STDERR_FILENO, text);
}

void log_line(std::string_view text) {
    write_stderr_line("[desktop] " + std::string(text));
}

std::optional<std::string> debug_line(const Error& error) {
    const char* debug = std::getenv("TAVLO_DEBUG");
    if (debug == nullptr || *debug == '\0') return std::nullopt;
    return "debug: " + error.step + ": " + error.text;
}

void log_debug(const Error& error) {
    if (auto line = debug_line(error)) log_line(*line);
}

}  // namespace tavlo
