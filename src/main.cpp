// tavlo-desktop: crash guards first, then the self-check or the windowed run.
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "app_run.h"
#include "check.h"
#include "shell.h"

int main(int argc, char** argv) {
    tavlo::install_crash_guards();
    // Writes to a server or a page that went away report EPIPE instead of ending the shell.
    ::signal(SIGPIPE, SIG_IGN);

    if (tavlo::wants_check(std::getenv("TAVLO_DESKTOP_CHECK"))) {
        bool strict = true;
        for (int i = 0; i < argc; ++i) {
            if (std::strcmp(argv[i], "--no-expect-auth") == 0) strict = false;
        }
        return tavlo::check(strict);
    }

    tavlo::Shell shell(tavlo::new_token());
    const int code = tavlo::run_window(shell);
    // The window's exit hook does the same; repeated here so no path out leaves a server behind.
    shell.stop();
    tavlo::stop_live_group();
    return code;
}
