// The main window on GTK 3 and WebKitGTK: the web view, the embedded boot-screen assets under
// tavlo://localhost, the origin-checked command bridge, and the window's event wiring.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "window/commands.h"
#include "window/held_events.h"

namespace tavlo {
struct Shell;
}

namespace tavlo::gtk {

// The isolated script world that alone holds the bridge's message handler.
inline constexpr const char* BRIDGE_WORLD = "tavlo-bridge";

struct MainWindow final : Window, std::enable_shared_from_this<MainWindow> {
    MainWindow(Shell& owner, Runtime& ui, Services& desktop)
        : shell(owner), runtime(ui), services(desktop) {}

    void navigate(const std::string& url) override;
    std::optional<std::string> current_url() override;
    void emit(const std::string& event, const nlohmann::json& payload) override;
    void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) override;
    // Hands an event and its payload's JSON text to the page's listeners, from the UI thread.
    void deliver(const std::string& event, const std::string& text);
    std::optional<bool> is_fullscreen() override { return fullscreen.load(); }
    std::optional<bool> is_minimized() override { return minimized.load(); }
    void set_fullscreen(bool on) override;
    void show() override;
    void hide() override;
    void unminimize() override;
    void focus() override;
    Result<void> set_title(const std::string& title) override;
    void eval(const std::string& script) override;
    void when_windowed(std::chrono::milliseconds at_most, std::function<void()> done) override;
    void after(std::chrono::milliseconds delay, std::function<void()> task) override;

    Shell& shell;
    Runtime& runtime;
    Services& services;
    CommandContext* commands = nullptr;  // set once the command handler is registered
    // Sees every event emitted to the page, on the calling thread (the test channel's record).
    std::function<void(const std::string&, const nlohmann::json&)> on_emit;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::atomic<bool> fullscreen{false};
    std::atomic<bool> minimized{false};
    std::atomic<int> repaints{0};           // repaint scripts run, for the test channel
    std::atomic<int> context_menus{0};      // context menus asked for, for the test channel
    std::vector<std::string> context_menu;  // UI thread: the last one's items ("copy", ...)
    int width = 0, height = 0;              // UI thread: the last configured size
    // UI thread: what waits for the window to leave fullscreen, and the wait's bound (a GLib
    // source id, 0 when none runs).
    std::vector<std::function<void()>> on_windowed;
    guint windowed_bound = 0;

    std::mutex uri_lock;
    std::optional<std::string> uri;  // guarded by uri_lock: the view's address

    // UI thread: the origin of the page as it was committed; the bridge's callers must match it.
    std::optional<std::string> committed_origin;
    // UI thread: announcements kept until the page now shown listens to them.
    HeldEvents held;
};

// Serves the embedded assets under the tavlo scheme. Call once per web context, before loading.
void register_asset_scheme(WebKitWebContext* context);

// Builds the main window with its web view on the boot screen and wires the navigation,
// new-window, content-process, window-event and bridge handlers. automation marks the view as
// driven by WebDriver (test builds only).
std::shared_ptr<MainWindow> build_main_window(GtkApplication* app, WebKitWebContext* context,
                                              Shell& shell, Runtime& runtime, Services& services,
                                              bool automation);

}  // namespace tavlo::gtk
