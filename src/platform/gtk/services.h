// The desktop's services on GIO, D-Bus and libnotify, and the native file pickers.
#pragma once

#include <mutex>

#include "platform/app.h"
#include "platform/gtk/runtime.h"

namespace tavlo::gtk {

struct DesktopServices final : Services {
    explicit DesktopServices(Runtime& ui) : runtime(ui) {}
    void open(const std::string& uri, std::function<void(Result<void>)> done) override;
    void reveal(const std::string& path, std::function<void(Result<void>)> done) override;
    void notify(const std::string& title, const std::string& body,
                std::function<void(Result<void>)> done) override;

    Runtime& runtime;
    std::mutex notify_lock;  // libnotify's shared proxy is set up lazily, without a lock
};

// GtkFileChooserNative dialogs, shown on the UI thread while the calling worker waits.
struct NativePickers final : Pickers {
    explicit NativePickers(Runtime& ui) : runtime(ui) {}
    std::optional<std::vector<std::string>> pick_files(const FileFilter& filter) override;
    std::optional<std::string> pick_folder() override;

    Runtime& runtime;
};

// Starts libnotify for the application; false when it cannot.
bool init_notifications();

}  // namespace tavlo::gtk
