// The thin platform interface the shell's logic talks to. platform/gtk/ implements it for real;
// tests use a recording implementation. No GTK or WebKit header is ever included from here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tavlo {

// The main window as boot, the exit watcher and the window rules see it. Every member may be
// called from any thread; implementations marshal to the UI thread themselves and never block
// the caller on the UI. Failures are ignored, as the window requests of the shell are.
//
// The members past emit have defaults that behave like a window that cannot be queried and
// ignores requests, so a recording test window only overrides what its test looks at.
struct Window {
    virtual ~Window() = default;
    // Loads url in the main web view.
    virtual void navigate(const std::string& url) = 0;
    // The web view's current address, or nullopt when it cannot be read.
    virtual std::optional<std::string> current_url() = 0;
    // Sends an event with a JSON payload to the pages' listeners.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    // The same, keeping the order of the payload's object keys (emit's nlohmann::json sorts them).
    virtual void emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) {
        emit(event, nlohmann::json(payload));
    }

    // Window state as last reported by the window manager; nullopt when it cannot be asked.
    virtual std::optional<bool> is_fullscreen() { return std::nullopt; }
    virtual std::optional<bool> is_minimized() { return std::nullopt; }
    virtual void set_fullscreen(bool /*on*/) {}
    virtual void show() {}
    virtual void hide() {}
    virtual void unminimize() {}
    virtual void focus() {}
    // Sets the window's title; fails when the window refuses.
    virtual Result<void> set_title(const std::string& /*title*/) {
        return Error{"window", "the window is not available"};
    }
    // Runs a script in the main frame of the page (main world); the result is ignored.
    virtual void eval(const std::string& /*script*/) {}
    // Calls done once, on the UI thread: when the window manager reports that the window left
    // fullscreen (at once when it is not in fullscreen), or after at_most when no report comes.
    virtual void when_windowed(std::chrono::milliseconds at_most, std::function<void()> done) {
        after(at_most, std::move(done));
    }
    // Runs task on the UI thread once delay has passed.
    virtual void after(std::chrono::milliseconds /*delay*/, std::function<void()> /*task*/) {}
};

// Where work runs. run_blocking starts task on a worker thread of the pool (tasks may block);
// run_on_main queues task for the UI thread, in the order of the calls.
struct Runtime {
    virtual ~Runtime() = default;
    virtual void run_blocking(std::function<void()> task) = 0;
    virtual void run_on_main(std::function<void()> task) = 0;
};

// A named file filter for the file picker: extensions without the dot.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

// Native file dialogs. Both block the calling thread (a worker, never the UI thread) until the
// user closes the dialog. Entries are absolute paths or URIs ("file:///..."); nullopt when
// cancelled.
struct Pickers {
    virtual ~Pickers() = default;
    virtual std::optional<std::vector<std::string>> pick_files(const FileFilter& filter) = 0;
    virtual std::optional<std::string> pick_folder() = 0;
};

// The desktop's services. Each answers through done, called on the UI thread, with success or an
// Error whose text is the service's own. Call them on the UI thread.
struct Services {
    virtual ~Services() = default;
    // Opens a URI (https, mailto, file) with the user's default handler.
    virtual void open(const std::string& uri, std::function<void(Result<void>)> done) = 0;
    // Shows the file or folder at an absolute path in the file manager.
    virtual void reveal(const std::string& path, std::function<void(Result<void>)> done) = 0;
    // Shows a desktop notification.
    virtual void notify(const std::string& title, const std::string& body,
                        std::function<void(Result<void>)> done) = 0;
};

}  // namespace tavlo
