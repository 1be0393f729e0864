#pragma once
// Finding a program's window on an X display by its title, for the Xvfb
// checks.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>

namespace installer_ui_lib::testing {

inline std::optional<std::string> window_title(Display* display, Window window) {
    Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
        std::string title(name);
        XFree(name);
        return title;
    }
    return std::nullopt;
}

namespace detail {

// Windows come and go while the tree is walked (a dialog closing, a menu
// unmapping): a request about one that is gone fails, and Xlib's default
// handler would end the whole process over it.
inline int ignore_vanished_window(Display*, XErrorEvent*) { return 0; }

inline std::optional<Window> find_window_below(Display* display, Window parent, const std::string& title) {
    Window root, parent_return, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root, &parent_return, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
            if (window_title(display, children[i]) == title) found = children[i];
        }
        if (!found) found = find_window_below(display, children[i], title);
    }
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace detail

inline std::optional<Window> find_window(Display* display, Window parent, const std::string& title) {
    auto previous = XSetErrorHandler(detail::ignore_vanished_window);
    auto found = detail::find_window_below(display, parent, title);
    XSync(display, False);
    XSetErrorHandler(previous);
    return found;
}

}  // namespace installer_ui_lib::testing
