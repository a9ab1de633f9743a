#include "log.h"

#include <unistd.h>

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

}  // namespace tavlo
