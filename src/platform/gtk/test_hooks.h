// Test-only hooks, linked into tavlo-desktop-testable alone: "--automation" among the process's
// arguments lets WebKitWebDriver drive the main view; TAVLO_TEST_CONTROL names the control
// channel's socket, which also replaces the native pickers by scripted answers.
#pragma once

namespace tavlo::gtk {

struct App;

void install_test_hooks(App& app);

}  // namespace tavlo::gtk
