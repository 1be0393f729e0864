// Test helper that looks at the program's windows on an X display (Xvfb):
//
//   x11_probe screenshot <title> <out.ppm> <seconds> [x,y]
//                                                     wait for a window with this title whose
//                                                     content is not blank, save it, print
//                                                     "WINDOW <width> <height> COLORS <n>" and, when
//                                                     asked, "PIXEL #rrggbb" at x,y
//   x11_probe close <title> <seconds>                 ask the window to close (its close button)
//   x11_probe press-return <title> <seconds>          press Return in the window
//   x11_probe connect                                 connect to the display (DISPLAY,
//                                                     XAUTHORITY) and print "CONNECTED"
//
// Exit code 0 on success, 1 when the window never showed up or stayed blank,
// 2 when the display refused the connection.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "ui/testing/x11_windows.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace {

using installer_ui_lib::testing::find_window;

template <typename Check>
bool wait_for(double seconds, Check check) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

int screenshot(Display* display, const std::string& title, const std::string& out, double seconds, int probe_x,
               int probe_y) {
    int width = 0, height = 0;
    unsigned long probed = 0;
    std::size_t colors = 0;
    bool ok = wait_for(seconds, [&] {
        auto window = find_window(display, DefaultRootWindow(display), title);
        if (!window) return false;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, *window, &attributes)) return false;
        width = attributes.width;
        height = attributes.height;
        XImage* image = XGetImage(display, *window, 0, 0, width, height, AllPlanes, ZPixmap);
        if (image == nullptr) return false;
        std::set<unsigned long> seen;
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        file << "P6\n" << width << " " << height << "\n255\n";
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                unsigned long pixel = XGetPixel(image, x, y);
                if (seen.size() < 100000) seen.insert(pixel);
                if (x == probe_x && y == probe_y) probed = pixel;
                char rgb[3] = {static_cast<char>((pixel & image->red_mask) >> 16),
                               static_cast<char>((pixel & image->green_mask) >> 8),
                               static_cast<char>(pixel & image->blue_mask)};
                file.write(rgb, 3);
            }
        }
        XDestroyImage(image);
        colors = seen.size();
        // Rendered text is anti-aliased into many shades; an empty view is one.
        return colors >= 16;
    });
    std::printf("WINDOW %d %d COLORS %zu\n", width, height, colors);
    if (probe_x >= 0) std::printf("PIXEL #%06lx\n", probed & 0xffffff);
    return ok ? 0 : 1;
}

int close_window(Display* display, const std::string& title, double seconds) {
    std::optional<Window> window;
    if (!wait_for(seconds,
                  [&] { return (window = find_window(display, DefaultRootWindow(display), title)).has_value(); }))
        return 1;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, *window, False, NoEventMask, &event);
    XFlush(display);
    return 0;
}

int press_return(Display* display, const std::string& title, double seconds) {
    std::optional<Window> window;
    if (!wait_for(seconds,
                  [&] { return (window = find_window(display, DefaultRootWindow(display), title)).has_value(); }))
        return 1;
    XSetInputFocus(display, *window, RevertToParent, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    KeyCode key = XKeysymToKeycode(display, XK_Return);
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XFlush(display);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "connect") == 0) {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            std::fprintf(stderr, "x11_probe: cannot open the display\n");
            return 2;
        }
        std::printf("CONNECTED\n");
        XCloseDisplay(display);
        return 0;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: x11_probe screenshot|close|press-return <title> ...\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x11_probe: cannot open the display\n");
        return 2;
    }
    std::string command = argv[1];
    std::string title = argv[2];
    int result = 2;
    if (command == "screenshot" && (argc == 5 || argc == 6)) {
        int x = -1, y = -1;
        if (argc == 6 && std::sscanf(argv[5], "%d,%d", &x, &y) != 2) x = y = -1;
        result = screenshot(display, title, argv[3], std::atof(argv[4]), x, y);
    } else if (command == "close") result = close_window(display, title, std::atof(argv[3]));
    else if (command == "press-return") result = press_return(display, title, std::atof(argv[3]));
    XCloseDisplay(display);
    return result;
}
