// tavlo-desktop: crash guards first, then the self-check or the windowed run.
//
// Built twice: as tavlo-desktop-window, which links the GTK layer and runs the window, and as
// tavlo-desktop (TAVLO_WINDOW_PROGRAM defined), which links no GTK at all, runs the self-check in
// place and otherwise replaces itself with tavlo-desktop-window from its own folder. So the
// self-check neither loads nor initialises GTK and WebKit (loading them alone takes longer than
// the server's start).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "check.h"
#include "shell.h"
#include "spawn.h"
#include "text.h"
#ifndef TAVLO_WINDOW_PROGRAM
#include "app_run.h"
#endif

namespace {

int run_windowed([[maybe_unused]] char** argv) {
#ifdef TAVLO_WINDOW_PROGRAM
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto program =
        (ec ? std::filesystem::path(argv[0]) : self).parent_path() / TAVLO_WINDOW_PROGRAM;
    ::execv(program.c_str(), argv);
    tavlo::write_all(STDERR_FILENO, "[desktop] couldn't start the window (" + program.string() +
                                        "): " + tavlo::describe_errno(errno) + "\n");
    return 1;
#else
    // Lives until the process ends: a boot worker or an exit watcher may still hold it after the
    // event loop has returned (a quit in the middle of a boot). Held by a static so leak checkers
    // see it as reachable.
    static tavlo::Shell* const SHELL_STATE = new tavlo::Shell(tavlo::new_token());
    tavlo::Shell& shell = *SHELL_STATE;
    const int code = tavlo::run_window(shell);
    // The window's exit hook does the same; repeated here so no path out leaves a server behind.
    shell.stop();
    tavlo::stop_live_group();
    return code;
#endif
}

}  // namespace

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
    return run_windowed(argv);
}
