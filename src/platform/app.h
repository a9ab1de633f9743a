// The thin platform interface the shell's logic talks to. platform/gtk/ implements it for real;
// tests use a recording implementation. No GTK or WebKit header is ever included from here.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavlo {

// The main window as boot, the exit watcher and the window rules see it. Every member may be
// called from any thread; implementations marshal to the UI thread themselves and never block
// the caller on the UI. Failures are ignored, as the window requests of the shell are.
struct Window {
    virtual ~Window() = default;
    // Loads url in the main web view.
    virtual void navigate(const std::string& url) = 0;
    // The web view's current address, or nullopt when it cannot be read.
    virtual std::optional<std::string> current_url() = 0;
    // Sends an event with a JSON payload to the pages' listeners.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
};

}  // namespace tavlo
