/*
 * Builds the main window, a WebKit view inside a GTK application window, and wires each WebKit and
 * GTK signal to a handler that receives the MainWindow as its user data and passes the event on to
 * the shell's hooks. Pages are served from compiled-in GResources through a custom scheme. The
 * page reaches the shell through a script message handler in BRIDGE_WORLD, and each call is
 * checked against the committed page's origin before dispatch. MainWindow's public methods post
 * their GTK work to the UI thread through the runtime, holding a shared_ptr to the window so it
 * outlives each queued task.
 */
#include "platform/gtk/main_window.h"

#include <algorithm>
#include <cstdio>

#include "platform/gtk/gobject.h"
#include "platform/gtk/runtime.h"
#include "shell.h"
#include "web_csp.h"
#include "window/rules.h"

// register_asset_scheme calls this once per process, before it registers the scheme.
extern "C" void tavlo_web_register_resource(void);

namespace tavlo::gtk {
namespace {

// Prefix joined to a request's path, so "/index.html" is looked up as "/app/tavlo/web/index.html".
constexpr const char* RESOURCE_ROOT = "/app/tavlo/web";
// 1 << 20 is 1,048,576 bytes; a longer message is refused before it is parsed.
constexpr std::size_t MAX_MESSAGE = 1 << 20;  // bytes of one bridge call

// Returns an empty string when the path is not among the registered resources, so bridge_content
// would then inject an empty script.
std::string resource_text(const char* path) {
    g_autoptr(GBytes) bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return {};
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data, size);
}

// Chooses the type by suffix alone; "/logo.png" matches nothing and is sent as
// application/octet-stream, which the nosniff header keeps the page from reinterpreting.
const char* content_type(const std::string& path) {
    auto ends = [&](const char* ext) {
        std::string e = ext;
        // Compares only the tail: for "/a.js" (5 bytes) and ".js" (3 bytes) the comparison starts
        // at index 2.
        return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html")) return "text/html";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".txt")) return "text/plain";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    return "application/octet-stream";
}

// Every failure ends the same way (an unparsable URL, another host, ".." in the path, or no such
// resource), as a NOT_FOUND error; a hit is returned whole.
void serve_asset(WebKitURISchemeRequest* request, gpointer /*data*/) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    auto url = parse_url(uri);
    std::string path = url ? url->path : "";
    // A bare host or "/" is served the index page.
    if (path.empty() || path == "/") path = "/index.html";
    g_autoptr(GBytes) bytes = nullptr;
    // Only the one host, and no way out of the resource folder.
    if (url && url->host && *url->host == "localhost" && path.find("..") == std::string::npos) {
        std::string name = RESOURCE_ROOT + path;
        bytes = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    }
    if (bytes == nullptr) {
        g_autoptr(GError) error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    // The size is passed to the response so it announces the exact length.
    gsize size = g_bytes_get_size(bytes);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, gint64(size));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type(path));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every asset carries BOOT_SCREEN_CSP, not only the HTML pages.
    soup_message_headers_append(headers, "Content-Security-Policy", BOOT_SCREEN_CSP);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
}

// The later-task hook of the navigation handler: the UI thread's queue, after this dispatch.
std::function<void(std::function<void()>)> later_on(Runtime& runtime) {
    // The runtime is captured by reference, so the returned hook must not outlive it.
    return [&runtime](std::function<void()> task) { runtime.run_on_main(std::move(task)); };
}

// Response decisions return FALSE and keep WebKit's default. New-window requests always go outside
// and are ignored in the view. Every other navigation is used or ignored as decide_navigation
// answers, and TRUE marks the decision as made.
gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A null URI becomes an empty string, so the rules always receive a value.
    std::string url = target != nullptr ? target : "";
    const bool gesture = webkit_navigation_action_is_user_gesture(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        open_outside(w->services, url, w->shell.token, gesture);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (decide_navigation(w->shell, *w, w->services, later_on(w->runtime), url, gesture)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// window.open() arrives here, not as a policy decision: hand it outside and create nothing.
GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (target != nullptr) {
        open_outside(w->services, target, w->shell.token,
                     webkit_navigation_action_is_user_gesture(action));
    }
    // A null widget tells WebKit no view was created for the request.
    return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Only a commit changes committed_origin, the value on_bridge_message compares each call
    // against.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* w = static_cast<MainWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    // A URI with no origin clears it, so every bridge call is refused until the next commit.
    w->committed_origin = uri != nullptr ? origin_of(uri) : std::nullopt;
    page_changed(w->held);
}

void on_uri_changed(WebKitWebView* view, GParamSpec* /*spec*/, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    // current_url reads uri under the same lock.
    std::lock_guard guard(w->uri_lock);
    w->uri = uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
}

// WebKit's own context menu offers history (Back, Forward), Reload and Stop, link, image and media
// actions and the inspector. A desktop application's menu offers editing only: these items stay
// where WebKit offers them (Copy on a selection, the rest in text fields).
bool keeps_context_action(WebKitContextMenuAction action) {
    // Anything not listed is dropped, including items with a custom action.
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return true;
        default:
            return false;
    }
}

// Rebuilds the menu from the kept items, separators only between kept groups; an empty menu is
// not shown at all.
gboolean on_context_menu(WebKitWebView* /*view*/, WebKitContextMenu* menu, GdkEvent* /*event*/,
                         WebKitHitTestResult* /*hit*/, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    // The kept items hold their own references, because remove_all below releases the menu's.
    std::vector<ObjectRef<WebKitContextMenuItem>> kept;
    bool separate = false;
    for (GList* i = webkit_context_menu_get_items(menu); i != nullptr; i = i->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
        if (webkit_context_menu_item_is_separator(item)) {
            // A separator only arms one when something is already kept, and it is inserted before
            // the next kept item. So [Back, sep, Copy, sep, sep, Paste, sep] gives [Copy, sep,
            // Paste]: none leads, none trails, and a run of separators becomes one.
            separate = !kept.empty();
        } else if (keeps_context_action(webkit_context_menu_item_get_stock_action(item))) {
            if (separate) {
                kept.emplace_back(WEBKIT_CONTEXT_MENU_ITEM(
                    g_object_ref_sink(webkit_context_menu_item_new_separator())));
            }
            separate = false;
            kept.emplace_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item)));
        }
    }
    webkit_context_menu_remove_all(menu);
    std::vector<std::string> shown;
    // The enum class is referenced only to look up nicks; g_autoptr releases it.
    g_autoptr(GTypeClass) actions =
        static_cast<GTypeClass*>(g_type_class_ref(WEBKIT_TYPE_CONTEXT_MENU_ACTION));
    for (const auto& item : kept) {
        const GEnumValue* name = g_enum_get_value(
            G_ENUM_CLASS(actions), webkit_context_menu_item_get_stock_action(item.get()));
        // "?" stands for an action value that has no entry in the enum.
        shown.push_back(name != nullptr ? name->value_nick : "?");
        webkit_context_menu_append(menu, item.get());  // the menu holds its own reference
    }
    // context_menu keeps the last menu's nicks, and context_menus counts the menus handled.
    w->context_menu = shown;
    w->context_menus.fetch_add(1);
    // TRUE suppresses the menu, so a menu with nothing kept never opens.
    return kept.empty() ? TRUE : FALSE;
}

void on_web_process_terminated_signal(WebKitWebView* /*view*/,
                                      WebKitWebProcessTerminationReason /*reason*/, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    // With no committed page left, bridge calls are refused until a reloaded page commits.
    w->committed_origin.reset();
    page_changed(w->held);
    on_web_process_terminated(w->shell, *w);
}

// The reply is always one JSON string, for example {false, "the shell is not ready"} becomes
// {"ok":false,"value":"the shell is not ready"}. An ordered value keeps its key order, and invalid
// UTF-8 is replaced rather than thrown on.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const Answer& a) {
    nlohmann::ordered_json envelope;
    envelope["ok"] = a.ok;
    envelope["value"] = a.ordered ? *a.ordered : nlohmann::ordered_json(a.value);
    std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    g_autoptr(JSCValue) value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
}

// Parses the call, checks its origin, then dispatches it. Any refusal is answered at once with ok
// false, and TRUE tells WebKit a reply will come.
gboolean on_bridge_message(WebKitUserContentManager* /*manager*/, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    JSCContext* context = jsc_value_get_context(message);
    Call call;
    std::string href;
    std::optional<std::string> refusal;
    if (!jsc_value_is_string(message)) {
        refusal = "the bridge takes one JSON text";
    } else {
        g_autofree gchar* raw = jsc_value_to_string(message);
        std::string text = raw != nullptr ? raw : "";
        try {
            // The limit counts the bytes of the UTF-8 text.
            if (text.size() > MAX_MESSAGE) throw std::length_error("too long");
            // A parse error, a missing cmd or href, or a wrong type all throw into the same
            // refusal; args defaults to an empty object.
            auto j = nlohmann::json::parse(text);
            call.command = j.at("cmd").get<std::string>();
            call.args = j.value("args", nlohmann::json::object());
            href = j.at("href").get<std::string>();
        } catch (const std::exception&) {
            refusal = "the bridge could not read the call";
        }
    }
    if (!refusal) {
        // The relay's own location must name the page that was committed: a page that is being
        // replaced keeps its own rights only, and never borrows the next page's.
        auto origin = origin_of(href);
        // A call is refused, naming its command, when its href has no origin, when it arrives
        // before any commit, or when its origin differs from the committed one.
        if (!origin || !w->committed_origin || *origin != *w->committed_origin) {
            refusal = "command " + call.command + " not allowed";
        } else {
            call.origin = *origin;
        }
    }
    // commands is null until the shell's command context is attached.
    if (refusal || w->commands == nullptr) {
        answer(reply, context, {false, refusal.value_or("the shell is not ready")});
        return TRUE;
    }
    // A subscription releases an announcement kept while the page was not listening. It is sent
    // after the answer, so the page's handler is in place when it arrives.
    std::optional<std::string> subscribed;
    // Only a listen whose args carry a string event name counts as a subscription.
    if (call.command == "core:event:listen" && call.args.is_object()) {
        auto event = call.args.find("event");
        if (event != call.args.end() && event->is_string()) subscribed = event->get<std::string>();
    }
    // dispatch answers once, on the UI thread, possibly after this returns: the reply and its
    // context are held until then and released by the answer.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    dispatch(*w->commands, call, [w, subscribed, reply, context](Answer a) {
        answer(reply, context, a);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
        // A kept announcement is released only after a successful subscription.
        if (!a.ok || !subscribed) return;
        if (auto kept = listened(w->held, *subscribed)) w->deliver(*subscribed, *kept);
    });
    return TRUE;
}

// Runs a task once, from a GLib source that owns it.
gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Removing the source destroys it, and drop_task then deletes the task.
    return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// A negative delay is clamped: -5 ms becomes 0. The heap copy belongs to the source, and the
// returned id lets g_source_remove cancel it.
guint run_after(std::chrono::milliseconds delay, std::function<void()> task) {
    return g_timeout_add_full(G_PRIORITY_DEFAULT, guint(std::max<long>(0, delay.count())), run_once,
                              new std::function<void()>(std::move(task)), drop_task);
}

// The window left fullscreen, or the wait for it ended: everything waiting goes on.
void windowed(MainWindow* w) {
    // Removes a pending timeout when the state change comes first, so it never fires later; 0
    // means no timer is set.
    if (w->windowed_bound != 0) {
        g_source_remove(w->windowed_bound);
        w->windowed_bound = 0;
    }
    // The list is moved out before any task runs, so a task that calls when_windowed adds to a
    // fresh list, not to the one being iterated.
    auto waiting = std::move(w->on_windowed);
    w->on_windowed.clear();
    for (auto& done : waiting) done();
}

// Window events of the main window, as the shell's hooks see them.
void window_resized(MainWindow* w) {
    report_fullscreen(*w);
    repaint_after_restore(*w);
}

gboolean on_window_state(GtkWidget* /*widget*/, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    // Both flags are set from the full new state on every event, not only from the bits that
    // changed.
    w->fullscreen.store((event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    w->minimized.store((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    // Waiters are released on leaving fullscreen, before the resize hooks run.
    if (!w->fullscreen.load() && !w->on_windowed.empty()) windowed(w);
    // Only these three bits count as a resize; other state changes, such as focus, do not.
    if (event->changed_mask &
        (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED)) {
        window_resized(w);
    }
    return FALSE;
}

gboolean on_configure(GtkWidget* /*widget*/, GdkEventConfigure* event, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    // configure-event also fires on moves; only a change of size reaches the hooks.
    if (event->width != w->width || event->height != w->height) {
        w->width = event->width;
        w->height = event->height;
        window_resized(w);
    }
    return FALSE;
}

gboolean on_focus_in(GtkWidget* /*widget*/, GdkEventFocus* /*event*/, gpointer data) {
    repaint_after_restore(*static_cast<MainWindow*>(data));
    return FALSE;
}

gboolean on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer data) {
    auto* w = static_cast<MainWindow*>(data);
    // hide_main takes a shared_ptr, so the handler passes one.
    hide_main(w->shared_from_this());
    return TRUE;  // the window is hidden, never closed
}

// Both scripts run at document start in the top frame: api.js in the page's world and relay.js in
// BRIDGE_WORLD, the world where the message handler is registered and deliver runs. The caller
// owns the returned manager's reference.
WebKitUserContentManager* bridge_content() {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    std::string api = resource_text("/app/tavlo/web/bridge/api.js");
    std::string relay = resource_text("/app/tavlo/web/bridge/relay.js");
    g_autoptr(WebKitUserScript) main_world =
        webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    g_autoptr(WebKitUserScript) isolated = webkit_user_script_new_for_world(
        relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, main_world);
    webkit_user_content_manager_add_script(manager, isolated);
    return manager;
}

}  // namespace

void MainWindow::navigate(const std::string& url) {
    auto self = shared_from_this();
    // The view's address follows from notify::uri once the navigation starts (a navigation the
    // policy cancels leaves it where it was).
    runtime.run_on_main([self, url] { webkit_web_view_load_uri(self->view, url.c_str()); });
}

std::optional<std::string> MainWindow::current_url() {
    std::lock_guard guard(uri_lock);
    return uri;
}

void MainWindow::emit(const std::string& event, const nlohmann::json& payload) {
    // An event name that is not valid UTF-8 is dropped silently, before on_emit sees it.
    if (!g_utf8_validate(event.data(), gssize(event.size()), nullptr)) return;
    if (on_emit) on_emit(event, payload);
    deliver(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void MainWindow::emit_ordered(const std::string& event, const nlohmann::ordered_json& payload) {
    if (!g_utf8_validate(event.data(), gssize(event.size()), nullptr)) return;
    // on_emit receives a plain json copy, while the page gets the ordered text.
    if (on_emit) on_emit(event, nlohmann::json(payload));
    deliver(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void MainWindow::deliver(const std::string& event, const std::string& text) {
    auto self = shared_from_this();
    runtime.run_on_main([self, event, text] {
        // When deliver_or_hold returns false, nothing reaches the page now.
        if (!deliver_or_hold(self->held, event, text)) return;
        // The dictionary lives on the stack; g_variant_dict_end returns a floating variant, which
        // the call takes.
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert(&args, "event", "s", event.c_str());
        g_variant_dict_insert(&args, "payload", "s", text.c_str());
        // The payload is an argument of the function, never part of the script's text.
        webkit_web_view_call_async_javascript_function(
            self->view,
            "return typeof __tavloDeliver === 'function' && __tavloDeliver(event, payload);", -1,
            g_variant_dict_end(&args), BRIDGE_WORLD, nullptr, nullptr, nullptr, nullptr);
    });
}

void MainWindow::set_fullscreen(bool on) {
    auto self = shared_from_this();
    runtime.run_on_main([self, on] {
        if (on) {
            gtk_window_fullscreen(GTK_WINDOW(self->window));
        } else {
            gtk_window_unfullscreen(GTK_WINDOW(self->window));
        }
    });
}

void MainWindow::show() {
    auto self = shared_from_this();
    runtime.run_on_main([self] { gtk_widget_show(self->window); });
}

void MainWindow::hide() {
    auto self = shared_from_this();
    runtime.run_on_main([self] { gtk_widget_hide(self->window); });
}

void MainWindow::unminimize() {
    auto self = shared_from_this();
    runtime.run_on_main([self] { gtk_window_deiconify(GTK_WINDOW(self->window)); });
}

void MainWindow::focus() {
    auto self = shared_from_this();
    runtime.run_on_main([self] { gtk_window_present(GTK_WINDOW(self->window)); });
}

Result<void> MainWindow::set_title(const std::string& title) {
    // On the UI thread the title is set at once; from other threads it is queued, and success is
    // returned before it applies.
    if (on_main_thread()) {
        gtk_window_set_title(GTK_WINDOW(window), title.c_str());
        return {};
    }
    auto self = shared_from_this();
    runtime.run_on_main(
        [self, title] { gtk_window_set_title(GTK_WINDOW(self->window), title.c_str()); });
    return {};
}

void MainWindow::eval(const std::string& script) {
    auto self = shared_from_this();
    runtime.run_on_main([self, script] {
        // Only a script exactly equal to REPAINT_SCRIPT is counted.
        if (script == REPAINT_SCRIPT) self->repaints.fetch_add(1);
        webkit_web_view_evaluate_javascript(self->view, script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

// When the window is not fullscreen, done runs at once on the UI thread. Otherwise it waits until
// fullscreen ends or the timer fires. Only the first waiter arms the timer: a 500 ms wait followed
// 100 ms later by a 2000 ms wait releases both at 500 ms.
void MainWindow::when_windowed(std::chrono::milliseconds at_most, std::function<void()> done) {
    auto self = shared_from_this();
    runtime.run_on_main([self, at_most, done = std::move(done)]() mutable {
        if (!self->fullscreen.load()) return done();
        self->on_windowed.push_back(std::move(done));
        if (self->windowed_bound != 0) return;
        self->windowed_bound = run_after(at_most, [self] {
            // Zeroed first so windowed does not g_source_remove the source that is running.
            self->windowed_bound = 0;  // this source ends as it returns
            windowed(self.get());
        });
    });
}

// The source id is discarded, so this task cannot be cancelled.
void MainWindow::after(std::chrono::milliseconds delay, std::function<void()> task) {
    run_after(delay, std::move(task));
}

void register_asset_scheme(WebKitWebContext* context) {
    // The static initializer registers the resources once per process; the scheme itself is
    // registered on each context passed in.
    static bool registered = [] {
        tavlo_web_register_resource();
        return true;
    }();
    (void)registered;
    webkit_web_context_register_uri_scheme(context, ASSET_SCHEME, serve_asset, nullptr, nullptr);
    // Pages on the scheme are treated as a secure context.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), ASSET_SCHEME);
}

std::shared_ptr<MainWindow> build_main_window(GtkApplication* app, WebKitWebContext* context,
                                              Shell& shell, Runtime& runtime, Services& services,
                                              bool automation) {
    // Made shared from the start, because the methods and on_delete call shared_from_this.
    auto w = std::make_shared<MainWindow>(shell, runtime, services);

    g_autoptr(WebKitUserContentManager) content = bridge_content();
    // Lets window.open without a user gesture reach on_create, where it is sent outside; developer
    // extras stay off.
    g_autoptr(WebKitSettings) settings =
        webkit_settings_new_with_settings("javascript-can-open-windows-automatically", TRUE,
                                          "enable-developer-extras", FALSE, nullptr);
    // The view starts floating; gtk_container_add below takes it.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", content, "settings", settings,
                                           "is-controlled-by-automation", automation, nullptr));
    GdkRGBA background = {13 / 255.0, 13 / 255.0, 15 / 255.0, 1.0};
    webkit_web_view_set_background_color(w->view, &background);

    // The "::tavlo" detail matches the handler name registered next, in the same world as the
    // relay.
    g_signal_connect(content, "script-message-with-reply-received::tavlo",
                     G_CALLBACK(on_bridge_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavlo",
                                                                           BRIDGE_WORLD);

    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "notify::uri", G_CALLBACK(on_uri_changed), w.get());
    g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w.get());
    g_signal_connect(w->view, "web-process-terminated",
                     G_CALLBACK(on_web_process_terminated_signal), w.get());

    w->window = gtk_application_window_new(app);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, "Tavlo");
    gtk_window_set_default_size(win, 1440, 900);
    GdkGeometry hints{};
    hints.min_width = 1100;
    hints.min_height = 700;
    // Only the minimum size is enforced; GDK_HINT_MIN_SIZE ignores the other hint fields.
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(win, TRUE);

    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #0D0D0F; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());

    {
        // Seeded under the lock before the load, so current_url returns the boot screen before
        // notify::uri first fires.
        std::lock_guard guard(w->uri_lock);
        w->uri = BOOT_SCREEN_URL;
    }
    webkit_web_view_load_uri(w->view, BOOT_SCREEN_URL);
    gtk_widget_show_all(w->window);
    gtk_window_present(win);
    return w;
}

}  // namespace tavlo::gtk
