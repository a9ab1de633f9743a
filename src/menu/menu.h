// The application menu: its items and their order (a plain model the platform layer turns into
// its own menu bar) and the handler of the program's own items. No GTK here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace tavlo::update {
struct Updater;
}

namespace tavlo::menu {

// The page event the forwarded items send, with the item's identifier as payload.
inline constexpr const char* MENU_EVENT = "tavlo://menu";

// The desktop's standard items; the platform layer performs them itself.
enum class Standard {
    About,
    Quit,
    CloseWindow,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Fullscreen,
    Minimize,
    Maximize,
    BringAllToFront,
};

// One entry of a submenu: one of the program's own items (id set), a standard item, or a
// separator (neither).
struct Entry {
    std::string id;     // the identifier on_event compares
    std::string label;  // the text shown ("…" is U+2026)
    // "CmdOrCtrl+N" style: modifiers joined by "+", then the key.
    std::optional<std::string> accelerator;
    std::optional<Standard> standard;
    bool separator() const { return id.empty() && !standard; }
};

struct Submenu {
    std::string title;
    std::vector<Entry> entries;
};

using MenuBar = std::vector<Submenu>;

// The menu bar, left to right. Every own item is enabled.
MenuBar build();

// An accelerator of the model in GTK's syntax: "CmdOrCtrl+Shift+P" -> "<Primary><Shift>p",
// "CmdOrCtrl+," -> "<Primary>comma". nullopt for a key or modifier it does not know.
std::optional<std::string> gtk_accelerator(std::string_view accelerator);

// The documentation page (a build setting: an https address whose path is "/docs").
const char* docs_url();

// What the handler reaches.
struct MenuContext {
    Window& window;
    Services& services;
    Runtime& runtime;
    update::Updater* updater = nullptr;  // none: the check item does nothing
};

// The handler of the menu's items, on the UI thread: the forwarded items emit MENU_EVENT, "docs"
// opens the documentation, "check-updates" starts an announced check on a worker; any other
// identifier (a standard item, which the platform has performed) does nothing. Failures are
// ignored.
void on_event(MenuContext& context, std::string_view id);

}  // namespace tavlo::menu
