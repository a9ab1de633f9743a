// tavlo-desktop-testable: the window with the test hooks (WebDriver automation with
// "--automation", the control channel at TAVLO_TEST_CONTROL, scripted file choosers). Only the
// tests and the screenshots use it; no other program links the hooks.
#include "platform/gtk/app_run.h"
#include "platform/gtk/test_hooks.h"
#include "program.h"

int main(int argc, char** argv) {
    return tavlo::run_program(argc, argv, [](char**) {
        return tavlo::gtk::run_windowed(tavlo::gtk::install_test_hooks);
    });
}
