#include "program.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "check.h"
#include "guards.h"

namespace tavlo {

int run_program(int argc, char** argv, int (*windowed)(char** argv)) {
    install_crash_guards();
    // Writes to a server or a page that went away report EPIPE instead of ending the shell.
    (void)::signal(SIGPIPE, SIG_IGN);

    if (wants_check(std::getenv("TAVLO_DESKTOP_CHECK"))) {
        bool strict = true;
        for (int i = 0; i < argc; ++i) {
            if (std::strcmp(argv[i], "--no-expect-auth") == 0) strict = false;
        }
        return check(strict);
    }
    return windowed(argv);
}

}  // namespace tavlo
