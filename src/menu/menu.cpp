/*
 * Describes the application menu as data and acts on the item chosen. "docs" opens docs_url,
 * "check-updates" runs update::check through context.runtime.run_blocking, ids in FORWARDED go to
 * the page as MENU_EVENT, and any other id does nothing. gtk_accelerator turns accelerators
 * written as "Modifier+...+Key" into GTK's accelerator syntax, or none when it cannot.
 */
#include "menu/menu.h"

#include <array>
#include <utility>

#include "update/update.h"

namespace tavlo::menu {
namespace {

// The items whose choice is the page's business: they are forwarded as MENU_EVENT.
constexpr std::array<std::string_view, 7> FORWARDED = {
    "settings",    "projects",      "new-video",       "open-folder",
    "toggle-chat", "toggle-editor", "toggle-inspector"};

// An item of the app's own, identified by id and with no standard role.
Entry own(std::string id, std::string label, std::optional<std::string> accelerator = {}) {
    return {std::move(id), std::move(label), std::move(accelerator), std::nullopt};
}

// A standard item: its id stays empty and its role is given by which.
Entry standard(Standard which, std::string label) {
    return {"", std::move(label), std::nullopt, which};
}

// A default Entry, with every field empty, stands for a separator.
Entry separator() {
    return {};
}

}  // namespace

MenuBar build() {
    // Services, Hide, Hide Others and Show All have no counterpart on a Linux desktop: left out.
    return {
        {"Tavlo",
         {standard(Standard::About, "About Tavlo"), own("check-updates", "Check for Updates\u2026"),
          separator(), own("settings", "Settings\u2026", "CmdOrCtrl+,"), separator(),
          standard(Standard::Quit, "Quit")}},
        {"File",
         {own("new-video", "New Video", "CmdOrCtrl+N"),
          own("open-folder", "Open Folder\u2026", "CmdOrCtrl+O"),
          own("projects", "Projects", "CmdOrCtrl+Shift+P"), separator(),
          standard(Standard::CloseWindow, "Close Window")}},
        {"Edit",
         {standard(Standard::Undo, "Undo"), standard(Standard::Redo, "Redo"), separator(),
          standard(Standard::Cut, "Cut"), standard(Standard::Copy, "Copy"),
          standard(Standard::Paste, "Paste"), standard(Standard::SelectAll, "Select All")}},
        {"View",
         {own("toggle-chat", "Toggle Chat", "CmdOrCtrl+1"),
          own("toggle-inspector", "Toggle Inspector", "CmdOrCtrl+2"),
          own("toggle-editor", "Show Editor", "CmdOrCtrl+3"), separator(),
          standard(Standard::Fullscreen, "Fullscreen")}},
        {"Window",
         {standard(Standard::Minimize, "Minimize"), standard(Standard::Maximize, "Zoom"),
          separator(), standard(Standard::BringAllToFront, "Bring All to Front")}},
        {"Help", {own("docs", "Tavlo Docs")}},
    };
}

// Examples: "CmdOrCtrl+Shift+P" gives "<Primary><Shift>p"; "CmdOrCtrl+," gives "<Primary>comma";
// "CmdOrCtrl++" finds '+' at index 9, keeps "+" as the key and gives "<Primary>plus"; an unknown
// modifier such as "Ctrl" gives none.
std::optional<std::string> gtk_accelerator(std::string_view accelerator) {
    std::string out;
    for (;;) {
        const auto plus = accelerator.find('+', 1);  // "CmdOrCtrl++" would name the + key
        if (plus == std::string_view::npos) break;
        const auto modifier = accelerator.substr(0, plus);
        if (modifier == "CmdOrCtrl" || modifier == "CommandOrControl") {
            out += "<Primary>";
        } else if (modifier == "Shift") {
            out += "<Shift>";
        } else if (modifier == "Alt") {
            out += "<Alt>";
        } else {
            return std::nullopt;
        }
        accelerator.remove_prefix(plus + 1);
    }
    if (accelerator.size() == 1) {
        const char c = accelerator[0];
        // Upper-case letters become lower case, so Shift must be written as its own modifier.
        if (c >= 'A' && c <= 'Z') return out + char(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return out + c;
        if (c == ',') return out + "comma";
        if (c == '.') return out + "period";
        if (c == '+') return out + "plus";
        return std::nullopt;
    }
    // Any key of two or more characters that starts with 'F' passes through unchanged, as in
    // "F11".
    if (accelerator.size() >= 2 && accelerator[0] == 'F') return out + std::string(accelerator);
    return std::nullopt;
}

const char* docs_url() {
    return TAVLO_DOCS_URL;
}

void on_event(MenuContext& context, std::string_view id) {
    if (id == "docs") {
        context.services.open(docs_url(), [](const Result<void>&) {});
        return;
    }
    if (id == "check-updates") {
        // Without an updater the item has no effect.
        if (context.updater == nullptr) return;
        update::Updater* updater = context.updater;
        // Only the updater pointer is captured, not the context.
        context.runtime.run_blocking([updater] { update::check(*updater, true); });
        return;
    }
    // Ids that are neither handled above nor forwarded, such as standard items with an empty id,
    // fall through with no effect.
    for (auto forwarded : FORWARDED) {
        if (id == forwarded) {
            try {
                context.window.emit(MENU_EVENT, std::string(id));
            } catch (...) {
                // An event that cannot be sent is ignored.
            }
            return;
        }
    }
}

}  // namespace tavlo::menu
