// The baseline for window_startup_bench: the least a GTK window with a WebKit
// view needs to show the same page, served from a folder under a custom
// scheme as the program serves its embedded store.
//
//   bare_webview <folder with index.html> <window title>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string root;

const char* content_type(const std::string& path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".svg")) return "image/svg+xml";
    if (path.ends_with(".json")) return "application/json";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/" || path.find("..") != std::string::npos) path = "/index.html";
    std::ifstream file(root + path, std::ios::binary);
    if (!file) path = "/index.html", file.open(root + path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    auto* body = new std::string(bytes.str());
    GInputStream* stream =
        g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "body", body, [](gpointer b) { delete static_cast<std::string*>(b); });
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()), content_type(path));
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    root = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[2]);
    // The program's own window size, so both paint the same area.
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 650);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
    gtk_main();
    g_object_unref(context);
    return 0;
}
