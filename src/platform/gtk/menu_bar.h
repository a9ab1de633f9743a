// The application menu on GTK: a menu bar of GMenu models shown in the main window, one
// application action per item (named by the item's identifier), the accelerators, and the
// desktop's standard items performed here (About, Quit, window and editing commands).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string_view>

#include "menu/menu.h"
#include "platform/app.h"

namespace tavlo::gtk {

struct MainWindow;

struct MenuBarHooks {
    // The main window, or none before it is built.
    std::function<std::shared_ptr<MainWindow>()> main;
    // The program's own items (menu::on_event), on the UI thread.
    std::function<void(std::string_view id)> on_item;
    // The orderly exit (the server is stopped on the way out).
    std::function<void()> quit;
};

// The application action of a standard item ("about", "quit", "close-window", ...).
const char* standard_action(menu::Standard item);

// Adds the actions and accelerators of bar to app and makes it the application's menu bar.
// The error text when an accelerator or an action cannot be made.
Result<void> install_menu_bar(GtkApplication* app, const menu::MenuBar& bar, MenuBarHooks hooks);

}  // namespace tavlo::gtk
