/*
 * Carries out desktop requests on GLib and GIO. open hands a URI to its default handler, and
 * reveal asks a file manager over the session D-Bus to show an item, falling back to opening its
 * folder. notify shows a libnotify notification from a worker, and the pickers run GTK native file
 * dialogs. Each asynchronous step passes a heap record (Pending, Reveal) as C user data, and the
 * callback that ends the step takes it back into a unique_ptr, which frees it once the step
 * completes. The pickers block their calling thread on a promise that the UI thread fulfils when
 * the dialog answers.
 */
#include "platform/gtk/services.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <future>
#include <memory>

// libnotify 0.8 declares no cleanup function of its own.
G_DEFINE_AUTOPTR_CLEANUP_FUNC(NotifyNotification, g_object_unref)

namespace tavlo::gtk {
namespace {

// Carries the completion callback through the GIO async call as raw user data.
struct Pending {
    std::function<void(Result<void>)> done;
};

// Success when there is no error, else the error's text as the failure of step.
Result<void> result_of(const char* step, const GError* error) {
    if (error == nullptr) return {};
    return Error{step, error->message};
}

// A launch error is reported as an "open" failure; done runs from this GIO callback, in the main
// context that was thread-default when launch started.
void launched(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    g_autoptr(GError) error = nullptr;
    g_app_info_launch_default_for_uri_finish(result, &error);
    pending->done(result_of("open", error));
}

void launch(const std::string& uri, std::function<void(Result<void>)> done) {
    GdkDisplay* display = gdk_display_get_default();
    // Without a default display the launch goes ahead with a null context.
    g_autoptr(GAppLaunchContext) context =
        display != nullptr ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display))
                           : nullptr;
    g_app_info_launch_default_for_uri_async(uri.c_str(), context, nullptr, launched,
                                            new Pending{std::move(done)});
}

std::string parent_uri(const std::string& path) {
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    g_autoptr(GFile) parent = g_file_get_parent(file);
    g_autofree gchar* uri = g_file_get_uri(parent != nullptr ? parent : file);
    return uri;
}

struct Reveal {
    std::string path;
    std::function<void(Result<void>)> done;
};

// Any failure of the call, including the 5000 ms timeout set in got_bus or no service owning the
// name, arrives here as a null reply; its error is discarded.
void shown(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply != nullptr) {
        reveal->done({});
        return;
    }
    // No file manager answers on the bus: open the folder that holds the item instead.
    launch(parent_uri(reveal->path), std::move(reveal->done));
}

void got_bus(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    // The error is discarded; failing to reach the session bus takes the same folder fallback as a
    // failed call.
    g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, nullptr);
    if (bus == nullptr) {
        launch(parent_uri(reveal->path), std::move(reveal->done));
        return;
    }
    g_autofree gchar* uri = g_filename_to_uri(reveal->path.c_str(), nullptr, nullptr);
    const gchar* uris[] = {uri, nullptr};
    // ShowItems takes an array of URIs and a startup id, which is left empty here. reveal is
    // released to the call, and shown takes it back.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, shown, reveal.release());
}

// Runs a native dialog on the UI thread and waits for its answer on the calling worker.
struct Dialog {
    GtkFileChooserNative* chooser = nullptr;
    std::promise<std::optional<std::vector<std::string>>> answer;
};

void responded(GtkNativeDialog* native, gint response, gpointer data) {
    // run_dialog's reference to the dialog, released with this answer.
    g_autoptr(GtkNativeDialog) owned = native;
    // dialog lives on run_dialog's stack. The set_value at the end lets run_dialog return and
    // destroy it, so nothing may touch dialog after that call.
    auto* dialog = static_cast<Dialog*>(data);
    std::optional<std::vector<std::string>> chosen;
    // Any other response, such as cancelling or closing the dialog, answers with nullopt; an
    // accepted dialog with no files answers with an empty list.
    if (response == GTK_RESPONSE_ACCEPT) {
        chosen.emplace();
        g_autoslist(GFile) files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
        for (GSList* f = files; f != nullptr; f = f->next) {
            GFile* file = G_FILE(f->data);
            g_autofree gchar* path = g_file_get_path(file);
            // Files without a local path, such as those on a remote location, are returned as URIs
            // instead.
            g_autofree gchar* uri = path == nullptr ? g_file_get_uri(file) : nullptr;
            chosen->push_back(path != nullptr ? path : uri);
        }
    }
    dialog->answer.set_value(std::move(chosen));
}

std::optional<std::vector<std::string>> run_dialog(Runtime& runtime, bool folder,
                                                   const FileFilter* filter) {
    // The lambda captures dialog by reference, which stays valid because this thread waits on
    // answer until responded has set it.
    Dialog dialog;
    auto answer = dialog.answer.get_future();
    runtime.run_on_main([&dialog, folder, filter] {
        GtkWindow* parent = nullptr;
        if (GApplication* app = g_application_get_default()) {
            parent = gtk_application_get_active_window(GTK_APPLICATION(app));
        }
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            nullptr, parent,
            folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
            nullptr);
        // filter is read only on this branch, which is why pick_folder can pass null.
        if (!folder) {
            gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), TRUE);
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, filter->name.c_str());
            for (const auto& ext : filter->extensions) {
                std::string pattern = "*.";
                // Matches the extension in any letter case.
                for (char c : ext) {
                    // Example: the extension "mp4" becomes the pattern "*.[mM][pP]4"; digits and
                    // other characters stay as they are.
                    pattern += g_ascii_isalpha(c) ? std::string("[") + g_ascii_tolower(c) +
                                                        g_ascii_toupper(c) + "]"
                                                  : std::string(1, c);
                }
                gtk_file_filter_add_pattern(f, pattern.c_str());
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), f);
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
        // The dialog is passed by address. The reference from gtk_file_chooser_native_new is
        // dropped in responded.
        g_signal_connect(native, "response", G_CALLBACK(responded), &dialog);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
    // Blocks the caller until responded sets the value. That needs the UI thread to be free to run
    // the queued task, so callers must be workers.
    return answer.get();
}

}  // namespace

void DesktopServices::open(const std::string& uri, std::function<void(Result<void>)> done) {
    launch(uri, std::move(done));
}

void DesktopServices::reveal(const std::string& path, std::function<void(Result<void>)> done) {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, got_bus, new Reveal{path, std::move(done)});
}

void DesktopServices::notify(const std::string& title, const std::string& body,
                             std::function<void(Result<void>)> done) {
    // Showing waits for the notification server over D-Bus, so it runs on a worker.
    runtime.run_blocking([this, title, body, done = std::move(done)] {
        // A default-constructed Result means success; only a failed show replaces it.
        Result<void> shown;
        {
            // notify_lock serialises libnotify calls made from concurrent workers.
            std::lock_guard guard(notify_lock);
            g_autoptr(NotifyNotification) n =
                notify_notification_new(title.c_str(), body.c_str(), nullptr);
            g_autoptr(GError) error = nullptr;
            if (!notify_notification_show(n, &error)) {
                shown = error != nullptr ? result_of("notify", error)
                                         : Error{"notify", "the notification was not shown"};
            }
        }
        // done and the result are copied into the posted task, so done always runs on the UI
        // thread.
        runtime.run_on_main([done, shown] { done(shown); });
    });
}

std::optional<std::vector<std::string>> NativePickers::pick_files(const FileFilter& filter) {
    return run_dialog(runtime, false, &filter);
}

std::optional<std::string> NativePickers::pick_folder() {
    auto chosen = run_dialog(runtime, true, nullptr);
    // Cancelling and an empty answer both mean no folder; otherwise the first path chosen is
    // returned.
    if (!chosen || chosen->empty()) return std::nullopt;
    return chosen->front();
}

// Must succeed before notify can show anything; "Tavlo" is the application name given to
// libnotify.
bool init_notifications() {
    return notify_init("Tavlo");
}

}  // namespace tavlo::gtk
