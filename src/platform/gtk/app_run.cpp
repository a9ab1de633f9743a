#include "platform/gtk/app_run.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "boot.h"
#include "guards.h"
#include "log.h"
#include "menu/menu.h"
#include "paths.h"
#include "platform/gtk/assembly.h"
#include "platform/gtk/menu_bar.h"
#include "shell.h"
#include "sidecar.h"
#include "update/relaunch.h"
#include "update/update.h"
#include "window/commands.h"
#include "window/rules.h"

namespace tavlo::gtk {
namespace {

constexpr const char* APP_ID = "app.tavlo.Tavlo";

// A folder of ours only its owner may enter: made with 0700 (missing parents too), and one left
// with wider rights by an earlier version is narrowed.
void make_private_dir(const char* dir) {
    if (g_mkdir_with_parents(dir, 0700) != 0) return;  // the engine reports what then fails
    GStatBuf st;
    if (g_stat(dir, &st) == 0 && st.st_uid == getuid() && (st.st_mode & 077) != 0)
        g_chmod(dir, 0700);
}

// The web context. Its folders are the engine's defaults ($XDG_DATA_HOME/<program> for storage,
// $XDG_CACHE_HOME/<program> for caches), made private. The disk cache stays off: its records name
// the page each resource was loaded for, and the Studio's address carries the token. Pages'
// storage (local storage, IndexedDB) stays persistent.
WebKitWebContext* new_web_context() {
    const char* program = g_get_prgname() != nullptr ? g_get_prgname() : "tavlo-desktop";
    g_autofree char* data = g_build_filename(g_get_user_data_dir(), program, nullptr);
    g_autofree char* cache = g_build_filename(g_get_user_cache_dir(), program, nullptr);
    make_private_dir(data);
    make_private_dir(cache);
    g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
        "base-data-directory", data, "base-cache-directory", cache, nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

// Second-instance callback: the second launch's arguments are ignored.
void second_instance(App& app) {
    if (!app.main) return;
    app.main->unminimize();
    app.main->show();
    app.main->focus();
}

// The reopen run event: activation while running.
void reopen(App& app) {
    if (!app.main) return;
    app.main->show();
    app.main->unminimize();
    app.main->focus();
}

// boot runs on a worker and answers on the UI thread.
void run_boot(App& app, Reply reply) {
    std::shared_ptr<Window> window = app.main;
    app.runtime.run_blocking([&app, window, reply] {
        BootHooks hooks;
        hooks.grant_studio = [&app](std::uint16_t port) {
            return grant_studio(app.caps, app.shell, port);
        };
        hooks.resources = resources_dir();
        Answer answer{true, nullptr};
        try {
            if (auto booted = boot(app.shell, window, hooks); !booted.ok()) {
                log_debug(booted.error());
                answer = {false, boot_rejection(booted.error())};
            }
        } catch (const std::exception& e) {
            const Error error{"server", e.what()};
            log_debug(error);
            answer = {false, boot_rejection(error)};
        }
        app.runtime.run_on_main([reply, answer] { reply(answer); });
    });
}

// update_check: a check that announces its result, on a worker.
void run_update_check(App& app, Reply reply) {
    app.runtime.run_blocking([&app, reply] {
        Answer answer(update::to_json(update::check(app.updater, true)));
        app.runtime.run_on_main([reply, answer] { reply(answer); });
    });
}

// update_install: answers only when it fails; on success the application restarts.
void run_update_install(App& app, Reply reply) {
    app.runtime.run_blocking([&app, reply] {
        Result<void> installed = update::install(app.updater);
        if (installed.ok()) return;
        log_debug(installed.error());
        app.runtime.run_on_main([reply, text = installed.error().text] { reply({false, text}); });
    });
}

// The updater's hooks and the background checks, which run until the orderly exit stops them.
void start_updates(App& app) {
    update::Updater& u = app.updater;
    std::shared_ptr<Window> window = app.main;
    // A check's announcement made before the Studio listens (during the boot, or while the boot
    // screen shows an error) waits for it instead of being lost.
    app.main->held.kinds.insert(update::UPDATE_EVENT);
    u.emit = [window](const std::string& event, const nlohmann::ordered_json& payload) {
        window->emit_ordered(event, payload);
    };
    u.run_blocking = [&app](std::function<void()> task) {
        app.runtime.run_blocking(std::move(task));
    };
    u.log = log_line;
    // The orderly exit (the server stops on shutdown); run_windowed then starts the new program.
    u.restart = [&app] {
        app.runtime.run_on_main([&app] { g_application_quit(G_APPLICATION(app.gtk)); });
    };
    app.update_checks = start_thread(
        [&u, intervals = app.update_intervals] { update::start_background_checks(u, intervals); });
}

// Setup hook: builds the main window and records the boot screen's address.
void setup(App& app) {
    app.main = build_main_window(app.gtk, app.context, app.shell, app.runtime, app.services,
                                 app.automation);
    if (app.on_main_window) app.on_main_window(*app.main);
    {
        std::lock_guard guard(app.shell.boot_url_lock);
        app.shell.boot_url = app.main->current_url();
    }
    // Command handler.
    app.commands.reset(new CommandContext{app.shell, *app.main, app.services, *app.pickers,
                                          app.runtime, app.caps, app.updater.settings.version,
                                          [&app](Reply reply) { run_boot(app, reply); },
                                          [&app](Reply reply) { run_update_check(app, reply); },
                                          [&app](Reply reply) { run_update_install(app, reply); }});
    app.main->commands = app.commands.get();
    // The background update task.
    start_updates(app);
}

void on_activate(GApplication* /*gapp*/, gpointer data) {
    auto* app = static_cast<App*>(data);
    if (!app->main) {
        setup(*app);
    } else {
        reopen(*app);
    }
}

int on_command_line(GApplication* gapp, GApplicationCommandLine* /*line*/, gpointer data) {
    auto* app = static_cast<App*>(data);
    if (!app->main) {
        g_application_activate(gapp);
    } else {
        second_instance(*app);
    }
    return 0;
}

// Run event "exit": the server stops before the process ends.
void on_shutdown(GApplication* /*gapp*/, gpointer data) {
    auto* app = static_cast<App*>(data);
    // The checks' wait (up to six hours) ends at once and a request under way gives up; their
    // thread is joined once the server is stopped.
    update::stop_background_checks(app->updater);
    app->shell.stop();
    stop_live_group();
    if (app->update_checks.joinable()) app->update_checks.join();
}

int run_window(Shell& shell, Prepare prepare) {
    if (!gtk_init_check(nullptr, nullptr)) {
        fatal(
            "couldn't start Tavlo: no display could be opened (is DISPLAY or WAYLAND_DISPLAY "
            "set?)");
    }
    g_set_application_name("Tavlo");
    // The window's icon, named by the application id: an installed Tavlo has it in the system's
    // icon theme; a moved folder or the build tree has it beside the program (<bin>/../share).
    if (const auto resources = resources_dir()) {
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(),
                                          (resources->parent_path() / "icons").c_str());
    }
    gtk_window_set_default_icon_name(APP_ID);
    // Lives to the end of the process: a worker (a boot, an open file chooser) may still be
    // running when the loop ends and answers through it.
    App& app = *new App(shell);

    // 1. The single-instance guard with the second-instance callback. GtkApplication hands a
    //    second launch to the first over the session bus; without a bus it would make every launch
    //    the primary, so a per-user lock and socket take over.
    // App keeps borrowed pointers: these locals hold the application and the web context until
    // the run ends.
    g_autoptr(GtkApplication) gtk = gtk_application_new(APP_ID, G_APPLICATION_HANDLES_COMMAND_LINE);
    app.gtk = gtk;
    g_autoptr(GError) error = nullptr;
    if (!g_application_register(G_APPLICATION(app.gtk), nullptr, &error)) {
        fatal("couldn't start Tavlo: " +
              std::string(error != nullptr ? error->message : "registration failed"));
    }
    if (g_application_get_is_remote(G_APPLICATION(app.gtk))) {
        // Another instance runs in this session: it gets this launch and raises its window.
        g_autofree char* argv0 = g_strdup("tavlo-desktop");
        char* args[] = {argv0, nullptr};
        return g_application_run(G_APPLICATION(app.gtk), 1, args);
    }
    if (g_application_get_dbus_connection(G_APPLICATION(app.gtk)) == nullptr) {
        switch (claim_instance(app.instance)) {
            case Claim::HandedOver:
                return 0;
            case Claim::NoAnswer:
                log_line("another Tavlo holds the instance lock but does not answer");
                return 1;
            case Claim::Primary:
                listen_for_launches(app.instance, [&app] { second_instance(app); });
                break;
        }
    }
    g_signal_connect(app.gtk, "command-line", G_CALLBACK(on_command_line), &app);

    // 2-4. Native dialogs, the system opener, notifications (their objects live in App).
    if (!init_notifications()) log_line("notifications are not available");
    // 5-6. The updater service's settings (build settings) and its managed state, Pending.
    app.updater.settings = update::built_settings();
    // 7. Shared state: Shell is reached through App by every hook and command.
    // 8. Setup hook (on the first activation).
    g_signal_connect(app.gtk, "activate", G_CALLBACK(on_activate), &app);
    // 9-11. The window-event, content-process and command hooks are wired by the main window's
    //       construction and setup (main_window.cpp, setup above).
    // 12-13. The application menu and its handler.
    MenuBarHooks menu_hooks;
    menu_hooks.main = [&app] { return app.main; };
    menu_hooks.on_item = [&app](std::string_view id) {
        if (!app.main) return;
        menu::MenuContext context{*app.main, app.services, app.runtime, &app.updater};
        menu::on_event(context, id);
    };
    menu_hooks.quit = [&app] { g_application_quit(G_APPLICATION(app.gtk)); };
    if (auto installed = install_menu_bar(app.gtk, menu::build(), std::move(menu_hooks));
        !installed.ok()) {
        log_debug(installed.error());
        fatal("couldn't start Tavlo: " + installed.error().text);
    }
    g_signal_connect(app.gtk, "shutdown", G_CALLBACK(on_shutdown), &app);

    // The web context with the embedded assets' scheme (the application's build-time
    // configuration: window definition, security policy, permission tables, assets).
    g_autoptr(WebKitWebContext) context = new_web_context();
    app.context = context;
    register_asset_scheme(app.context);
    if (prepare != nullptr) prepare(app);

    // The process's own arguments are not the application's: the windowed run takes none.
    g_autofree char* argv0 =
        g_strdup(g_get_prgname() != nullptr ? g_get_prgname() : "tavlo-desktop");
    char* args[] = {argv0, nullptr};
    const int code = g_application_run(G_APPLICATION(app.gtk), 1, args);
    if (app.main) gtk_widget_destroy(app.main->window);
    notify_uninit();
    return code;
}

}  // namespace

int run_windowed(Prepare prepare) {
    // Lives until the process ends: a boot worker or an exit watcher may still hold it after the
    // event loop has returned (a quit in the middle of a boot). Held by a static so leak checkers
    // see it as reachable.
    static Shell* const SHELL_STATE = new Shell(new_token());
    const int code = run_window(*SHELL_STATE, prepare);
    // The window's exit hook does the same; repeated here so no path out leaves a server behind.
    SHELL_STATE->stop();
    stop_live_group();
    // After an installed update: the new program, once the server is gone.
    update::relaunch_if_requested();
    return code;
}

}  // namespace tavlo::gtk
