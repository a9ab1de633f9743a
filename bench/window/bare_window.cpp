// The peer of the window benchmarks: the barest WebKitGTK window of ours, 1440 x 900, showing a
// page; the boot screen's files are served from folders under the same tavlo://localhost origin.
// A control socket answers "eval BODY" (the awaited result as JSON) and "quit", like the app's
// test channel, so the benchmark measures both the same way.
//   bare_window URL CONTROL_SOCKET [ASSET_DIR...]
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace {

// Folders are searched in command-line order, and the first one that holds the path wins, so
// earlier folders shadow later ones.
std::vector<std::string> ASSET_DIRS;
// Set once in main before the socket service starts, so every incoming request can reach it.
WebKitWebView* VIEW = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    // The origin root and an empty path both serve index.html.
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& dir : ASSET_DIRS) {
        gchar* contents = nullptr;
        gsize size = 0;
        // path always starts with "/", so a folder "web" and "/app.js" give "web/app.js".
        if (g_file_get_contents((dir + path).c_str(), &contents, &size, nullptr)) {
            // The stream takes ownership of contents and frees it with g_free when it is done, so
            // contents is not freed here.
            GInputStream* in = g_memory_input_stream_new_from_data(contents, gssize(size), g_free);
            // The type comes only from the suffix: .html and .woff2 are named, and every other
            // file goes out as text/plain.
            const char* type = g_str_has_suffix(path.c_str(), ".html")    ? "text/html"
                               : g_str_has_suffix(path.c_str(), ".woff2") ? "font/woff2"
                                                                          : "text/plain";
            webkit_uri_scheme_request_finish(request, in, gint64(size), type);
            g_object_unref(in);
            return;
        }
    }
    // No folder holds the file, so the request fails with not-found.
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
}

struct Pending {
    GSocketConnection* connection;
};

// Sends one line, closes the connection and drops the reference taken in incoming. Every request
// gets exactly one answer, and the client reads until this close.
void answer(GSocketConnection* connection, const std::string& text) {
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    std::string line = text + "\n";
    g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
}

// Runs on the main loop when the script settles. A rejection or failure becomes an error record.
// undefined is sent as null because JSON has no undefined, so a result of 42 gives {"value":42}.
void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* connection = static_cast<GSocketConnection*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (value == nullptr) {
        answer(connection, "{\"error\":\"failed\"}");
        g_clear_error(&error);
        return;
    }
    gchar* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
    answer(connection, std::string("{\"value\":") + (json != nullptr ? json : "null") + "}");
    g_free(json);
    g_object_unref(value);
}

// Reads one line synchronously on the main loop. The service drops its own reference once the
// handler returns, so the extra reference keeps the connection alive until answer or evaluated
// closes it.
gboolean incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
    GDataInputStream* lines =
        g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    gchar* line = g_data_input_stream_read_line_utf8(lines, nullptr, nullptr, nullptr);
    g_object_unref(lines);
    g_object_ref(connection);
    std::string text = line != nullptr ? line : "";
    g_free(line);
    if (text.rfind("eval ", 0) == 0) {
        // Whatever follows "eval " becomes the body of an async function, so it may await and must
        // return its value.
        webkit_web_view_call_async_javascript_function(VIEW, text.c_str() + 5, -1, nullptr, nullptr,
                                                       nullptr, nullptr, evaluated, connection);
    } else if (text == "state") {
        answer(connection, "{\"pid\":" + std::to_string(getpid()) + "}");
    } else {
        // Every other line, an empty one included, is acknowledged. quit also leaves the main
        // loop, after its answer has been written.
        answer(connection, "{\"ok\":true}");
        if (text == "quit") gtk_main_quit();
    }
    // TRUE marks the connection as handled, so no other handler runs for it.
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        g_printerr("usage: bare_window URL CONTROL_SOCKET [ASSET_DIR...]\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    // Every argument after the socket path is an asset folder.
    for (int i = 3; i < argc; ++i) ASSET_DIRS.push_back(argv[i]);
    WebKitWebContext* context = webkit_web_context_new();
    // Requests for tavlo: URLs in this context are answered by serve from ASSET_DIRS.
    webkit_web_context_register_uri_scheme(context, "tavlo", serve, nullptr, nullptr);
    VIEW = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(VIEW));
    // Closing the window ends the main loop, just like quit does.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GSocketService* service = g_socket_service_new();
    // A Unix socket cannot bind over an existing file, so whoever starts this removes any old
    // socket first.
    GSocketAddress* address = g_unix_socket_address_new(argv[2]);
    g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                  G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
    g_object_unref(address);
    g_signal_connect(service, "incoming", G_CALLBACK(incoming), nullptr);
    // Requests are only handled once gtk_main runs the loop.
    g_socket_service_start(service);

    webkit_web_view_load_uri(VIEW, argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
