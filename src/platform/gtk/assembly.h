// The assembled application: the platform services, the shared state and the main window, as the
// windowed run builds them in order. One exists per process, for the life of the event loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "commands.h"
#include "platform/gtk/instance.h"
#include "platform/gtk/main_window.h"
#include "platform/gtk/runtime.h"
#include "platform/gtk/services.h"

namespace tavlo::gtk {

struct App {
    explicit App(Shell& shell) : shell(shell) {}

    Shell& shell;
    GtkApplication* gtk = nullptr;
    InstanceGuard instance;  // used only when no session bus can be reached
    GlibRuntime runtime;
    NativePickers native_pickers{runtime};
    Pickers* pickers = &native_pickers;  // test builds may put scripted answers here
    DesktopServices services{runtime};
    Capabilities caps;
    WebKitWebContext* context = nullptr;
    std::shared_ptr<MainWindow> main;
    std::unique_ptr<CommandContext> commands;
    bool automation = false;
    // Runs once the main window exists (test builds watch it from here).
    std::function<void(MainWindow&)> on_main_window;
};

#ifdef TAVLO_TEST_HOOKS
// Test builds only. "--automation" among the process's arguments lets WebKitWebDriver drive the
// main view; TAVLO_TEST_CONTROL names the control channel's socket, which also replaces the
// native pickers by scripted answers.
bool automation_requested();
void enable_automation(App& app);
void start_test_hooks(App& app);
#endif

}  // namespace tavlo::gtk
