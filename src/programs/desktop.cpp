// tavlo-desktop: links no GTK at all. It runs the self-check in place and otherwise replaces
// itself with tavlo-desktop-window from its own folder, so the self-check neither loads nor
// initialises GTK and WebKit (loading them alone takes longer than the server's start).
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "log.h"
#include "program.h"
#include "text.h"

namespace {

constexpr const char* WINDOW_PROGRAM = "tavlo-desktop-window";

int exec_window_program(char** argv) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto program =
        (ec ? std::filesystem::path(argv[0]) : self).parent_path() / WINDOW_PROGRAM;
    ::execv(program.c_str(), argv);
    tavlo::log_line("couldn't start the window (" + program.string() +
                    "): " + tavlo::describe_errno(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    return tavlo::run_program(argc, argv, exec_window_program);
}
