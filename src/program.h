// The start every tavlo-desktop program shares: crash guards first, then the self-check when
// TAVLO_DESKTOP_CHECK asks for it, else the program's own windowed run.
#pragma once

namespace tavlo {

// Returns the process exit code. windowed gets the process's arguments.
int run_program(int argc, char** argv, int (*windowed)(char** argv));

}  // namespace tavlo
