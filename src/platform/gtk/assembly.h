// The assembled application: the platform services, the shared state and the main window, as the
// windowed run builds them in order. One exists per process, for the life of the event loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <thread>

#include "platform/gtk/instance.h"
#include "platform/gtk/main_window.h"
#include "platform/gtk/runtime.h"
#include "platform/gtk/services.h"
#include "update/update.h"
#include "window/commands.h"

namespace tavlo::gtk {

struct App {
    explicit App(Shell& owner) : shell(owner) {}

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
    // The updater's settings and pending update; setup wires its hooks and starts the checks.
    update::Updater updater;
    update::Intervals update_intervals;
    std::thread update_checks;  // the background checks; joined by the orderly exit
    // Runs once the main window exists (test builds watch it from here).
    std::function<void(MainWindow&)> on_main_window;
};

}  // namespace tavlo::gtk
