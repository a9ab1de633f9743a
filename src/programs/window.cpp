// tavlo-desktop-window: the window, as tavlo-desktop starts it for the windowed run.
#include "platform/gtk/app_run.h"
#include "program.h"

int main(int argc, char** argv) {
    return tavlo::run_program(argc, argv, [](char**) { return tavlo::gtk::run_windowed(); });
}
