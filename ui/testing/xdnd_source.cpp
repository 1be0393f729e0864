// A drag source as a file manager is one, for the Xvfb checks of the real
// window: it offers files as one text/uri-list over XDND and drags them with
// real pointer input (XTest) onto a point of the screen, where it lets go.
//
//   xdnd_source [--at-once] <x> <y> <file or address>...
//
// An address (a text with "://") is offered as it is, as a browser offers a
// link. With --at-once it is a hasty source instead, made of bare XDND
// messages: it enters the window at that point, moves once and drops at
// once, before it has heard the window's status of the drag.
// Prints what the window under that point told it, and exits 0:
//   "DROPPED"  it took the drop;
//   "REFUSED"  it never offered to take the drag while it moved, so the drag
//              ended without a drop;
//   "FAILED"   it offered to take the drag, and then finished the drop as
//              failed (with --at-once: it finished the drop as failed).
// Exits 1 when the drag could not be made (no display, no XTest, no answer
// in time) and 2 on a wrong command line.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macros come after GTK's headers.
#include <X11/extensions/XTest.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The drag threshold of GTK is 8 pixels; the first moves cross it.
constexpr int moves_to_target = 24;
// Moves held over the target, so that its web view has read what is
// offered and the page has answered whether it takes it before the release.
constexpr int moves_over_target = 40;
constexpr guint step_ms = 25;
// A drag that has not ended by then never will.
constexpr guint limit_ms = 20000;

struct Drag {
    std::vector<std::string> uris;
    Display* display = nullptr;
    GtkWidget* handle = nullptr;
    int from_x = 0, from_y = 0;
    int to_x = 0, to_y = 0;
    int step = 0;
    bool failed = false;
    // A target said it would take the drag (a copy) at some point.
    bool offered = false;
    GdkDragContext* context = nullptr;
    bool ended = false;
    int exit_code = 1;
};

void move_pointer(Drag& drag, int x, int y) {
    XTestFakeMotionEvent(drag.display, -1, x, y, CurrentTime);
    XFlush(drag.display);
}

// One step of the operator's hand: down on the handle, across to the
// target, a while over it, and up.
gboolean drive(gpointer data) {
    auto& drag = *static_cast<Drag*>(data);
    // What the target under the pointer answered last (XdndStatus) is the
    // context's chosen action.
    if (drag.context != nullptr && gdk_drag_context_get_selected_action(drag.context) != 0) drag.offered = true;
    const int step = drag.step++;
    if (step == 0) {
        move_pointer(drag, drag.from_x, drag.from_y);
    } else if (step == 1) {
        XTestFakeButtonEvent(drag.display, 1, True, CurrentTime);
        XFlush(drag.display);
    } else if (step < 2 + moves_to_target) {
        const double part = static_cast<double>(step - 1) / moves_to_target;
        move_pointer(drag, drag.from_x + static_cast<int>((drag.to_x - drag.from_x) * part),
                     drag.from_y + static_cast<int>((drag.to_y - drag.from_y) * part));
    } else if (step < 2 + moves_to_target + moves_over_target) {
        // Small moves: a target answers motion, not stillness.
        move_pointer(drag, drag.to_x + (step % 2), drag.to_y);
    } else {
        XTestFakeButtonEvent(drag.display, 1, False, CurrentTime);
        XFlush(drag.display);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void finish(Drag& drag, int code, const char* line) {
    if (drag.ended) return;
    drag.ended = true;
    drag.exit_code = code;
    std::printf("%s\n", line);
    std::fflush(stdout);
    gtk_main_quit();
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer d) {
    auto& drag = *static_cast<Drag*>(d);
    std::vector<gchar*> uris;
    for (auto& uri : drag.uris) uris.push_back(uri.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

void on_begin(GtkWidget*, GdkDragContext* context, gpointer d) {
    static_cast<Drag*>(d)->context = GDK_DRAG_CONTEXT(g_object_ref(context));
}

// Comes before "drag-end" when no target took the drop.
gboolean on_failed(GtkWidget*, GdkDragContext* context, GtkDragResult, gpointer d) {
    auto& drag = *static_cast<Drag*>(d);
    drag.failed = true;
    if (gdk_drag_context_get_selected_action(context) != 0) drag.offered = true;
    return FALSE;
}

// A drop the target finished as failed (XdndFinished without its flag of
// success) ends without "drag-failed": the context tells it.
void on_end(GtkWidget*, GdkDragContext* context, gpointer d) {
    auto& drag = *static_cast<Drag*>(d);
    const bool taken = !drag.failed && gdk_drag_drop_succeeded(context);
    finish(drag, 0, taken ? "DROPPED" : drag.offered ? "FAILED" : "REFUSED");
}

// The window is on the screen once the server has answered: the first
// press lands on it.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer d) {
    XSync(static_cast<Drag*>(d)->display, False);
    g_timeout_add(step_ms, drive, d);
    return FALSE;
}

gboolean on_limit(gpointer d) {
    auto& drag = *static_cast<Drag*>(d);
    XTestFakeButtonEvent(drag.display, 1, False, CurrentTime);
    XFlush(drag.display);
    std::fprintf(stderr, "xdnd_source: the drag did not end within %u ms\n", limit_ms);
    finish(drag, 1, "TIMEOUT");
    return G_SOURCE_REMOVE;
}

// The hasty source: XdndEnter, XdndPosition and XdndDrop in one go, then the
// offered list to whoever asks for it, until the window finishes the drop.
int drop_at_once(int x, int y, const std::vector<std::string>& uris) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "xdnd_source: cannot open the display\n");
        return 1;
    }
    auto atom = [display](const char* name) { return XInternAtom(display, name, False); };
    const Window root = DefaultRootWindow(display);
    Window target = None;
    int target_x = 0, target_y = 0;
    XTranslateCoordinates(display, root, root, x, y, &target_x, &target_y, &target);
    if (target == None) {
        std::fprintf(stderr, "xdnd_source: no window at %d,%d\n", x, y);
        XCloseDisplay(display);
        return 1;
    }
    const Window source = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, atom("XdndSelection"), source, CurrentTime);
    std::string list;
    for (const auto& uri : uris) list += uri + "\r\n";

    auto send = [&](const char* type, long second, long third, long fourth, long fifth) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = atom(type);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(source);
        event.xclient.data.l[1] = second;
        event.xclient.data.l[2] = third;
        event.xclient.data.l[3] = fourth;
        event.xclient.data.l[4] = fifth;
        XSendEvent(display, target, False, NoEventMask, &event);
    };
    send("XdndEnter", 5L << 24, static_cast<long>(atom("text/uri-list")), 0, 0);
    send("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(atom("XdndActionCopy")));
    send("XdndDrop", 0, CurrentTime, 0, 0);
    XFlush(display);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int code = 1;
    const char* said = nullptr;
    while (said == nullptr && std::chrono::steady_clock::now() < deadline) {
        if (XPending(display) == 0) {
            pollfd connection{ConnectionNumber(display), POLLIN, 0};
            ::poll(&connection, 1, static_cast<int>(step_ms));
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == SelectionRequest) {
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XEvent answer{};
            answer.xselection.type = SelectionNotify;
            answer.xselection.requestor = request.requestor;
            answer.xselection.selection = request.selection;
            answer.xselection.target = request.target;
            answer.xselection.time = request.time;
            answer.xselection.property = None;
            if (request.target == atom("text/uri-list")) {
                XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
                answer.xselection.property = request.property;
            }
            XSendEvent(display, request.requestor, False, NoEventMask, &answer);
            XFlush(display);
        } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndFinished")) {
            code = 0;
            said = (event.xclient.data.l[1] & 1) != 0 ? "DROPPED" : "FAILED";
        }
    }
    if (said != nullptr) std::printf("%s\n", said);
    else std::fprintf(stderr, "xdnd_source: the drop was not finished within %u ms\n", limit_ms);
    XDestroyWindow(display, source);
    XCloseDisplay(display);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    const bool at_once = argc > 1 && std::strcmp(argv[1], "--at-once") == 0;
    if (argc < (at_once ? 5 : 4)) {
        std::fprintf(stderr, "usage: xdnd_source [--at-once] <x> <y> <file or address>...\n");
        return 2;
    }
    if (at_once) {
        std::vector<std::string> uris;
        for (int item = 4; item < argc; ++item) {
            gchar* uri = g_filename_to_uri(std::filesystem::absolute(argv[item]).c_str(), nullptr, nullptr);
            if (uri == nullptr) return 2;
            uris.emplace_back(uri);
            g_free(uri);
        }
        return drop_at_once(std::atoi(argv[2]), std::atoi(argv[3]), uris);
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "xdnd_source: cannot open the display\n");
        return 1;
    }
    Drag drag;
    drag.to_x = std::atoi(argv[1]);
    drag.to_y = std::atoi(argv[2]);
    for (int item = 3; item < argc; ++item) {
        const std::string offered_item = argv[item];
        if (offered_item.find("://") != std::string::npos) {
            drag.uris.push_back(offered_item);
            continue;
        }
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(std::filesystem::absolute(offered_item).c_str(), nullptr, &error);
        if (uri == nullptr) {
            std::fprintf(stderr, "xdnd_source: %s\n", error->message);
            g_error_free(error);
            return 1;
        }
        drag.uris.emplace_back(uri);
        g_free(uri);
    }
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) {
        std::fprintf(stderr, "xdnd_source: the display is not an X display\n");
        return 1;
    }
    drag.display = gdk_x11_display_get_xdisplay(display);
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(drag.display, &event_base, &error_base, &major, &minor)) {
        std::fprintf(stderr, "xdnd_source: the display has no XTest extension\n");
        return 1;
    }

    // In the screen's lower right corner, out of the way of the window it
    // drags onto.
    constexpr int width = 160, height = 60;
    GdkScreen* screen = gdk_screen_get_default();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const int screen_width = gdk_screen_get_width(screen), screen_height = gdk_screen_get_height(screen);
    G_GNUC_END_IGNORE_DEPRECATIONS
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_move(GTK_WINDOW(window), screen_width - width, screen_height - height);
    drag.from_x = screen_width - width / 2;
    drag.from_y = screen_height - height / 2;
    drag.handle = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(drag.handle), gtk_label_new(std::filesystem::path(argv[3]).filename().c_str()));
    gtk_container_add(GTK_CONTAINER(window), drag.handle);

    GtkTargetEntry offered{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(drag.handle, GDK_BUTTON1_MASK, &offered, 1, GDK_ACTION_COPY);
    g_signal_connect(drag.handle, "drag-begin", G_CALLBACK(on_begin), &drag);
    g_signal_connect(drag.handle, "drag-data-get", G_CALLBACK(on_data_get), &drag);
    g_signal_connect(drag.handle, "drag-failed", G_CALLBACK(on_failed), &drag);
    g_signal_connect(drag.handle, "drag-end", G_CALLBACK(on_end), &drag);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), &drag);
    g_timeout_add(limit_ms, on_limit, &drag);
    gtk_widget_show_all(window);
    gtk_main();
    if (drag.context != nullptr) g_object_unref(drag.context);
    return drag.exit_code;
}
