// Test program only: WebDriver automation of the main view and a control
// channel for what WebDriver cannot reach (window states, the content process, hooks, pickers).
#include "platform/gtk/test_hooks.h"

#include <gdk/gdkx.h>
#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <sstream>

#include "guards.h"
#include "platform/gtk/assembly.h"
#include "shell.h"
#include "update/test_overrides.h"

namespace tavlo::gtk {
namespace {

// Picker answers queued by the test; an empty queue answers like a cancelled dialog.
struct ScriptedPickers final : Pickers {
    std::optional<std::vector<std::string>> pick_files(const FileFilter& filter) override {
        std::lock_guard guard(lock);
        last_filter = filter;
        if (files.empty()) return std::nullopt;
        auto next = files.front();
        files.pop_front();
        return next;
    }
    std::optional<std::string> pick_folder() override {
        std::lock_guard guard(lock);
        if (folders.empty()) return std::nullopt;
        auto next = folders.front();
        folders.pop_front();
        return next;
    }
    std::mutex lock;
    std::deque<std::optional<std::vector<std::string>>> files;
    std::deque<std::optional<std::string>> folders;
    FileFilter last_filter;
};

ScriptedPickers SCRIPTED;

// Every event emitted to the page, in order.
std::mutex EMITTED_LOCK;
nlohmann::json EMITTED = nlohmann::json::array();

// The application's menu bar as shown: each submenu's title and its items (label, action and
// accelerators), a separator as null.
nlohmann::json menubar_of(GtkApplication* gtk) {
    nlohmann::json bar = nlohmann::json::array();
    GMenuModel* model = gtk_application_get_menubar(gtk);
    if (model == nullptr) return bar;
    auto text = [](GMenuModel* m, int i, const char* attribute) {
        g_autofree gchar* value = nullptr;
        g_menu_model_get_item_attribute(m, i, attribute, "s", &value);
        return std::string(value != nullptr ? value : "");
    };
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        g_autoptr(GMenuModel) entries = g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU);
        nlohmann::json items = nlohmann::json::array();
        for (int s = 0; entries != nullptr && s < g_menu_model_get_n_items(entries); ++s) {
            g_autoptr(GMenuModel) section =
                g_menu_model_get_item_link(entries, s, G_MENU_LINK_SECTION);
            if (s > 0) items.push_back(nullptr);
            for (int k = 0; section != nullptr && k < g_menu_model_get_n_items(section); ++k) {
                std::string action = text(section, k, G_MENU_ATTRIBUTE_ACTION);
                nlohmann::json keys = nlohmann::json::array();
                g_auto(GStrv) accels = gtk_application_get_accels_for_action(gtk, action.c_str());
                for (gchar** a = accels; a != nullptr && *a != nullptr; ++a) keys.push_back(*a);
                gboolean enabled = g_action_group_get_action_enabled(
                    G_ACTION_GROUP(gtk), action.substr(action.find('.') + 1).c_str());
                items.push_back(
                    {text(section, k, G_MENU_ATTRIBUTE_LABEL), action, keys, bool(enabled)});
            }
        }
        bar.push_back({text(model, i, G_MENU_ATTRIBUTE_LABEL), items});
    }
    return bar;
}

// The visible top-level windows by type (the main window, dialogs, open menus).
nlohmann::json toplevels() {
    nlohmann::json out = nlohmann::json::array();
    g_autoptr(GList) all = gtk_window_list_toplevels();  // the windows are not ours
    for (GList* i = all; i != nullptr; i = i->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(i->data))) out.push_back(G_OBJECT_TYPE_NAME(i->data));
    }
    return out;
}

nlohmann::json state_of(App& app) {
    MainWindow& w = *app.main;
    nlohmann::json filter = {{"name", SCRIPTED.last_filter.name},
                             {"extensions", SCRIPTED.last_filter.extensions}};
    nlohmann::json emitted;
    {
        std::lock_guard guard(EMITTED_LOCK);
        emitted = EMITTED;
    }
    // Where the view sits in the window, and the window's X id: the tests' real input goes there.
    int view_x = 0, view_y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(w.view), w.window, 0, 0, &view_x, &view_y);
    GdkWindow* gdk_window = gtk_widget_get_window(w.window);
    unsigned long xid =
        gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window) ? GDK_WINDOW_XID(gdk_window) : 0;
    return {{"pid", int(getpid())},
            {"xid", xid},
            {"view_origin", {view_x, view_y}},
            {"emitted", emitted},
            {"fullscreen", w.fullscreen.load()},
            {"minimized", w.minimized.load()},
            {"maximized", bool(gtk_window_is_maximized(GTK_WINDOW(w.window)))},
            {"menubar", menubar_of(app.gtk)},
            {"toplevels", toplevels()},
            {"visible", bool(gtk_widget_get_visible(w.window))},
            {"title", gtk_window_get_title(GTK_WINDOW(w.window))},
            {"uri", w.current_url().value_or("")},
            {"repaints", w.repaints.load()},
            {"context_menus", w.context_menus.load()},
            {"context_menu", w.context_menu},
            {"live_group", LIVE_GROUP.load()},
            {"port", app.shell.port.load()},
            {"width", w.width},
            {"height", w.height},
            {"picker_filter", filter}};
}

struct Evaluation {
    std::promise<nlohmann::json> result;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Evaluation> e(static_cast<Evaluation*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        e->result.set_value({{"error", error != nullptr ? error->message : "failed"}});
        return;
    }
    nlohmann::json out = nullptr;
    if (!jsc_value_is_undefined(value)) {
        g_autofree gchar* json = jsc_value_to_json(value, 0);
        if (json != nullptr) out = nlohmann::json::parse(json, nullptr, false);
    }
    e->result.set_value({{"value", out}});
}

// Runs one command on the UI thread; the answer may come later (eval).
std::future<nlohmann::json> run_command(App& app, const std::string& line) {
    auto promise = std::make_shared<std::promise<nlohmann::json>>();
    auto future = promise->get_future();
    app.runtime.run_on_main([&app, line, promise] {
        auto space = line.find(' ');
        std::string verb = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        MainWindow* w = app.main.get();
        if (w == nullptr) return promise->set_value({{"error", "no window yet"}});
        GtkWindow* win = GTK_WINDOW(w->window);
        nlohmann::json ok = {{"ok", true}};
        if (verb == "state") return promise->set_value(state_of(app));
        if (verb == "fullscreen") {
            rest == "1" ? gtk_window_fullscreen(win) : gtk_window_unfullscreen(win);
        } else if (verb == "minimize") {
            gtk_window_iconify(win);
        } else if (verb == "present") {
            gtk_window_present(win);
        } else if (verb == "close") {
            gtk_window_close(win);
        } else if (verb == "action") {
            // A menu item chosen: the application action of that name.
            if (!g_action_group_has_action(G_ACTION_GROUP(app.gtk), rest.c_str())) {
                ok = {{"error", "no action " + rest}};
            } else {
                g_action_group_activate_action(G_ACTION_GROUP(app.gtk), rest.c_str(), nullptr);
            }
        } else if (verb == "kill-web") {
            webkit_web_view_terminate_web_process(w->view);
        } else if (verb == "navigate") {
            webkit_web_view_load_uri(w->view, rest.c_str());
        } else if (verb == "emit") {
            auto sp = rest.find(' ');
            w->emit(rest.substr(0, sp), nlohmann::json::parse(rest.substr(sp + 1), nullptr, false));
        } else if (verb == "pick-files") {
            auto j = nlohmann::json::parse(rest, nullptr, false);
            std::lock_guard guard(SCRIPTED.lock);
            if (j.is_array()) {
                SCRIPTED.files.push_back(j.get<std::vector<std::string>>());
            } else {
                SCRIPTED.files.push_back(std::nullopt);
            }
        } else if (verb == "pick-folder") {
            auto j = nlohmann::json::parse(rest, nullptr, false);
            std::lock_guard guard(SCRIPTED.lock);
            if (j.is_string()) {
                SCRIPTED.folders.push_back(j.get<std::string>());
            } else {
                SCRIPTED.folders.push_back(std::nullopt);
            }
        } else if (verb == "eval") {
            // rest is a function body; its (awaited) result comes back as JSON.
            auto* e = new Evaluation;
            auto inner = e->result.get_future().share();
            webkit_web_view_call_async_javascript_function(w->view, rest.c_str(), -1, nullptr,
                                                           nullptr, nullptr, nullptr, evaluated, e);
            // A page that navigates away during the call may never answer it.
            start_thread([inner, promise] {
                bool answered =
                    inner.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                promise->set_value(answered ? inner.get()
                                            : nlohmann::json{{"error", "no answer from the page"}});
            }).detach();
            return;
        } else if (verb == "quit") {
            g_application_quit(G_APPLICATION(app.gtk));
        } else {
            ok = {{"error", "unknown command " + verb}};
        }
        promise->set_value(ok);
    });
    return future;
}

gboolean on_control(GThreadedSocketService* /*service*/, GSocketConnection* connection,
                    GObject* /*source*/, gpointer data) {
    auto* app = static_cast<App*>(data);
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_autoptr(GDataInputStream) lines = g_data_input_stream_new(in);
    gsize length = 0;
    g_autofree char* raw = g_data_input_stream_read_line_utf8(lines, &length, nullptr, nullptr);
    if (raw != nullptr) {
        nlohmann::json answer = run_command(*app, raw).get();
        std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text += "\n";
        g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
    }
    return TRUE;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession* /*session*/, gpointer data) {
    auto* app = static_cast<App*>(data);
    return app->main ? app->main->view : nullptr;
}

void on_automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session,
                           gpointer data) {
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Tavlo");
    webkit_application_info_set_version(info, PROJECT_VERSION_MAJOR, PROJECT_VERSION_MINOR,
                                        PROJECT_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

bool automation_requested() {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(cmdline, arg, '\0')) {
        if (arg == "--automation") return true;
    }
    return false;
}

void enable_automation(App& app) {
    webkit_web_context_set_automation_allowed(app.context, TRUE);
    g_signal_connect(app.context, "automation-started", G_CALLBACK(on_automation_started), &app);
}

void start_test_hooks(App& app) {
    const char* path = std::getenv("TAVLO_TEST_CONTROL");
    if (path == nullptr || *path == '\0') return;
    app.pickers = &SCRIPTED;
    app.on_main_window = [](MainWindow& w) {
        w.on_emit = [](const std::string& event, const nlohmann::json& payload) {
            std::lock_guard guard(EMITTED_LOCK);
            EMITTED.push_back({event, payload});
        };
    };
    // The service lives for the process: its reference is never released.
    GSocketService* service = g_threaded_socket_service_new(4);
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path);
    if (g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr)) {
        g_signal_connect(service, "run", G_CALLBACK(on_control), &app);
        g_socket_service_start(service);
    }
}

}  // namespace

void install_test_hooks(App& app) {
    update::apply_test_overrides(app.updater.settings, app.update_intervals);
    app.automation = automation_requested();
    if (app.automation) enable_automation(app);
    start_test_hooks(app);
}

}  // namespace tavlo::gtk
